// One update run: brings an installation folder in step with the release manifest (package, then
// the sprite, minimap and locale modules, then the markers) and either leaves a verified, marked
// installation or reports exactly one error. Also the decision whether a run is due.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/result.hpp"
#include "http/client.hpp"
#include "patcher/check/markers.hpp"
#include "patcher/files/disk_space.hpp"
#include "patcher/manifest/models.hpp"
#include "patcher/run/network_retry.hpp"
#include "patcher/transfer/download.hpp"
#include "patcher/transfer/rate_limiter.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace patcher {

namespace fs = std::filesystem;

struct UpdateOptions {
  std::string manifest_url;
  fs::path install_dir;
  bool force_repair = false;  // ignore every marker, remembered digest and verify index
  // One bandwidth limit for every transfer of the run, which may be changed while it runs; none:
  // unlimited.
  std::shared_ptr<RateLimiter> limiter;
  // Asks the installation's file system how much room is left before the run writes.
  FreeSpaceProbe free_space = statvfs_free_bytes;
  // How a dropped network is waited out, and what ends a wait early; no wake: only time does.
  NetworkRetryPolicy network_retry;
  std::shared_ptr<RetryWake> retry_wake;
  // Firing it pauses the run: it ends with update_cancelled within a second, keeping the partial
  // package, its resume record and every finished file; the markers stay as a failed run leaves them.
  std::optional<runtime::CancellationToken> cancel;
};

// The settings of the client an update run builds for itself: its own User-Agent, no timeouts.
http::ClientOptions update_run_client_options();

// True when the run downloaded and installed, false when the installation was already current.
Task<core::Result<bool, PatcherError>> check_and_update_with_options(runtime::Runtime& rt, UpdateOptions options,
                                                                     ProgressSink sink);

class VerifyIndexMemory;

// Whether the installation differs from the manifest. Never fails: a problem answers true. Hashes
// come from the installation's verify index as `indexes` holds it, by default the process's own
// memory (process_verify_indexes); what is hashed goes back there, so that the update run that
// follows hashes no unchanged file again, and with `save_index` (an update run's check) to the
// verify index on disk too, for the next process. `progress` receives verifying_files_progress
// records.
Task<bool> is_update_required(runtime::Runtime& rt, fs::path install_dir, const RemoteManifest& manifest,
                              const ReleaseTarget& release, VerifyIndexMemory* indexes = nullptr,
                              const ProgressSink* progress = nullptr, bool save_index = false);

PatchProgress ready_progress(const ReleaseTarget& release, std::string version, std::string phase_key,
                             std::string message);

}  // namespace patcher
