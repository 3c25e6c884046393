// Waiting out a dropped network during an update run: a run that fails for a transient network
// reason (see PatcherError::transient) is run again after a back-off, for as long as the attempts
// keep making progress within the bound. A run again continues where the last one stopped: the
// package and minimap downloads resume with Range from their partial files, and files already in
// place are not fetched again. Other failures end the run as they are.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>

#include "core/result.hpp"
#include "patcher/manifest/models.hpp"
#include "patcher/transfer/download.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace patcher {

struct NetworkRetryPolicy {
  std::chrono::milliseconds first_delay{1000};
  std::chrono::milliseconds max_delay{30000};  // the doubling stops here
  // The run ends with its network error once no attempt has made progress for this long.
  std::chrono::milliseconds give_up_after{std::chrono::minutes(10)};
};

// Ends the back-off wait in progress at once (the `retry_update_now` command). Safe from any
// thread; a wake while nothing waits is forgotten.
class RetryWake {
 public:
  void wake();
  // A token that wake() fires, for one wait.
  runtime::CancellationToken arm();

 private:
  std::mutex mutex_;
  runtime::CancellationToken current_;
};

// The delay before attempt `retry` (0 for the first retry): first_delay doubled `retry` times, at
// most max_delay, with up to a fifth taken off at random so that many launchers cut off together
// do not come back together.
std::chrono::milliseconds retry_delay(const NetworkRetryPolicy& policy, unsigned retry, std::mt19937& random);

// The record a waiting run shows: the last record's progress with "waiting_for_network".
PatchProgress waiting_for_network_record(const PatchProgress& last, std::chrono::milliseconds delay);

using RunAttempt = std::function<Task<core::Result<bool, PatcherError>>(const ProgressSink& sink)>;

// Runs `attempt` until it succeeds or fails for good, waiting between attempts. Progress is a
// record that brings a phase further (more bytes or files) than any attempt before. Once `pause`
// fires, the run ends with update_cancelled whatever the attempt it broke off answered, and is
// never run again; a pause during a wait ends the wait at once.
Task<core::Result<bool, PatcherError>> run_with_network_retry(NetworkRetryPolicy policy, std::shared_ptr<RetryWake> wake,
                                                              std::optional<runtime::CancellationToken> pause,
                                                              const ProgressSink& sink, RunAttempt attempt);

}  // namespace patcher
