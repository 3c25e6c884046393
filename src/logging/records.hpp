// What the launcher log says about commands and events. Only names, durations, outcomes, phases,
// byte counts, error codes and exit facts are written: never arguments, results or URLs, which
// may carry tokens, codes or passwords.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "core/json.hpp"
#include "logging/log.hpp"

namespace logging {

struct Record {
  Level level;
  std::string text;
};

// "command NAME ok in N ms" or "command NAME failed in N ms: ERROR" (warn).
Record describe_command(const commands::CommandOutcome& outcome);

// Turns the event stream into records. Patch progress is written when its status or phase changes
// (not for every step) and on failure; other known events once each.
class EventRecorder {
 public:
  std::optional<Record> record(std::string_view event, const core::Json& payload);

 private:
  std::mutex mutex_;
  std::string last_patch_step_;
};

}  // namespace logging
