// The launcher's self-updater: asks the feed whether a newer launcher exists, downloads the offered
// file with progress, verifies its minisign signature against the build's public key and puts it
// in place of the installed executable. The running process is left alone; restarting into the
// new executable is process control's job.
//
// A signed file is bound to its release: the signature's trusted comment must carry
// "version:X.Y.Z" equal to the version the feed offers and "target:NAME" naming one of this
// build's targets, so an older validly signed build cannot be offered as a newer one. The key id
// and the comment are checked before the download starts. A download that stalls, or grows past
// its limit, ends with an error and leaves nothing behind.
//
// An executable this user cannot replace (one the system's package manager installed) is never
// touched: the feed is still checked, and the offer says that the package manager brings it.
// A feed offering a version below one it offered before is refused. A download ends when it stalls
// (stall_timeout) and when it is not done within download_timeout.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "http/client.hpp"
#include "platform/updater/feed.hpp"
#include "runtime/runtime.hpp"

namespace platform::updater {

struct UpdaterConfig {
  std::string endpoint;           // may hold {{current_version}}, {{target}}, {{arch}}, {{bundle_type}}
  std::string public_key;         // base64 of a minisign public key file
  std::string current_version;    // the running launcher's version
  std::string bundle_type;        // recorded by a packaging step; empty when there is none
  std::filesystem::path installed;  // the executable an update replaces
  std::string user_agent;
  std::chrono::milliseconds stall_timeout{30000};  // a download that receives nothing this long fails
  std::chrono::milliseconds download_timeout{std::chrono::minutes(30)};  // a download not done by then fails
  std::uint64_t max_download_bytes = 512ull << 20;
  // Whether this user may replace the installed executable; installed_is_replaceable by default.
  std::function<bool(const std::filesystem::path&)> can_replace;
};

// The largest package file list read when looking for an executable's owner.
inline constexpr std::size_t kMaxPackageListBytes = 16u << 20;

// The executable lies where the package manager installs (under /usr but not /usr/local, /bin,
// /sbin, /lib) or a package's file list in `package_lists` names it.
bool owned_by_package_manager(const std::filesystem::path& installed,
                              const std::filesystem::path& package_lists = "/var/lib/dpkg/info");

// The executable and its folder are writable for the effective user (a read-only file system
// counts as not writable, also for root), and for root it is not the package manager's.
bool installed_is_replaceable(const std::filesystem::path& installed);

// Download progress: {"event":"Started","contentLength":N|null}, {"event":"Progress","chunkLength":N},
// {"event":"Finished"}.
using ProgressSink = std::function<void(const core::Json& event)>;

class Updater {
 public:
  static core::Result<std::unique_ptr<Updater>, std::string> create(UpdaterConfig config, runtime::Runtime& runtime);

  // Null when no newer launcher is offered, otherwise the update record:
  // {handle, currentVersion, version, date?, body?, rawJson, packageManaged}. `packageManaged` is
  // true when the installed executable is not this user's to replace.
  runtime::Task<core::Result<core::Json, std::string>> check();

  // Installs the update a check offered (`handle` from its record; null: the latest offer).
  runtime::Task<core::Status> download_and_install(core::Json handle, ProgressSink progress);

  const UpdaterConfig& config() const { return config_; }

 private:
  Updater(UpdaterConfig config, Version current, runtime::Runtime& runtime, std::shared_ptr<http::Client> client);
  core::Result<FeedEntry, std::string> take_offer(const core::Json& handle);
  core::Status install_blocking(const FeedEntry& entry, const ProgressSink& progress);

  UpdaterConfig config_;
  Version current_;
  runtime::Runtime& runtime_;
  std::shared_ptr<http::Client> client_;
  std::mutex mutex_;
  std::map<std::uint64_t, FeedEntry> offers_;
  std::uint64_t next_handle_ = 1;
  std::optional<Version> highest_seen_;  // the highest version the feed offered so far
  std::atomic<bool> installing_{false};
};

}  // namespace platform::updater
