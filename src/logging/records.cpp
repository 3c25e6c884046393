#include "logging/records.hpp"

#include <fmt/format.h>

#include "commands/events.hpp"

namespace logging {
namespace {

std::string text_member(const core::Json& payload, const char* key) {
  if (!payload.is_object()) return {};
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The dash marks a missing value, which keeps it apart from a real 0.
std::string number_member(const core::Json& payload, const char* key) {
  if (!payload.is_object()) return "-";
  auto it = payload.find(key);
  return it != payload.end() && it->is_number() ? it->dump() : std::string("-");
}

Record describe_patch_failure(const core::Json& payload) {
  const std::string code = text_member(payload, "error_code");
  return {Level::Error, fmt::format("update failed: {}{}{}", code, code.empty() ? "" : ": ", text_member(payload, "message"))};
}

}  // namespace

Record describe_command(const commands::CommandOutcome& outcome) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(outcome.duration).count();
  if (outcome.result.ok()) return {Level::Info, fmt::format("command {} ok in {} ms", outcome.name, ms)};
  return {Level::Warn, fmt::format("command {} failed in {} ms: {}", outcome.name, ms, outcome.result.error())};
}

std::optional<Record> EventRecorder::record(std::string_view event, const core::Json& payload) {
  if (event == commands::kPatchProgressEvent) {
    const std::string status = text_member(payload, "status");
    if (status == "error") {
      std::lock_guard lock(mutex_);
      last_patch_step_.clear();
      return describe_patch_failure(payload);
    }
    const std::string phase = text_member(payload, "phase_key");
    std::string step = status + "/" + phase;
    {
      std::lock_guard lock(mutex_);
      if (step == last_patch_step_) return std::nullopt;
      last_patch_step_ = std::move(step);
    }
    return Record{Level::Info, fmt::format("update {}{}{}, {} of {} bytes", status, phase.empty() ? "" : " in phase ",
                                           phase, number_member(payload, "downloaded_bytes"),
                                           number_member(payload, "total_bytes"))};
  }
  if (event == commands::kAuthLoginUrlEvent) return Record{Level::Info, "sign-in: authorization page handed to the browser"};
  if (event == commands::kAuthBrowserOpenFailedEvent) {
    return Record{Level::Warn, fmt::format("sign-in: no browser could be opened ({}); the page's address is shown to "
                                           "the player", text_member(payload, "error"))};
  }
  if (event == commands::kAuthKeyringUnavailableEvent) {
    return Record{Level::Warn, fmt::format("sign-in will not be remembered after a restart: no Secret Service "
                                           "keyring could keep it ({})", text_member(payload, "reason"))};
  }
  if (event == commands::kClientExitedEvent) return Record{Level::Info, "client exited normally"};
  if (event == commands::kClientCrashedEvent) {
    return Record{Level::Error, fmt::format("client crashed: kind {}, exit code {}, crash {}", text_member(payload, "kind"),
                                            number_member(payload, "exit_code"), text_member(payload, "crash_id"))};
  }
  // The self-updater's download: its start and end, not every chunk.
  const std::string step = text_member(payload, "event");
  if (step == "Started") return Record{Level::Info, fmt::format("self-update download started, {} bytes", number_member(payload, "contentLength"))};
  if (step == "Finished") return Record{Level::Info, "self-update download finished"};
  if (step == "Progress") return std::nullopt;
  return Record{Level::Info, fmt::format("event {}", event)};
}

}  // namespace logging
