// Notices of a new release while the launcher is open. The interface asks `check_release_notice`
// and schedules the next check after the delay the answer names (30 min ± 20 %, so that launchers
// started together do not reach the CDN in step). Each check is conditional on the validators of
// the last answer, so an unchanged manifest costs one 304 and nothing more. The first time a check
// finds a version the installation does not have, and the caller says the window is out of sight,
// one desktop notification is sent for that version, never a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "commands/app.hpp"
#include "core/json.hpp"

namespace commands {

inline constexpr std::chrono::milliseconds kReleaseCheckInterval = std::chrono::minutes(30);
inline constexpr double kReleaseCheckJitter = 0.2;

class ReleaseWatch {
 public:
  // What a manifest said when it was last read, and how to ask whether it changed.
  struct Known {
    std::string etag;
    std::string last_modified;
    std::string version;
    std::string sha256;
    std::uint64_t download_bytes = 0;
  };

  explicit ReleaseWatch(std::chrono::milliseconds interval = kReleaseCheckInterval) : interval_(interval) {}

  std::optional<Known> known(const std::string& url) const;
  void remember(const std::string& url, Known known);
  // True the first time for a version: its notification is to be sent.
  bool first_notice(const std::string& version);
  // The interval with its jitter: uniformly within ± 20 %.
  std::chrono::milliseconds next_delay();

 private:
  mutable std::mutex mutex_;
  const std::chrono::milliseconds interval_;
  std::map<std::string, Known> known_;
  std::set<std::string> noticed_;
  std::mt19937_64 random_{std::random_device{}()};
};

// Registers `check_release_notice`; notifications go through `app.notify` as it is when one is sent.
void register_release_watch_commands(Dispatcher& dispatcher, AppContext& app);

}  // namespace commands
