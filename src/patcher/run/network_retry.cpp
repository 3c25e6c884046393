#include "patcher/run/network_retry.hpp"

#include <algorithm>
#include <map>
#include <string>

namespace patcher {

void RetryWake::wake() {
  std::lock_guard lock(mutex_);
  current_.cancel();
}

runtime::CancellationToken RetryWake::arm() {
  std::lock_guard lock(mutex_);
  current_ = runtime::CancellationToken();
  return current_;
}

std::chrono::milliseconds retry_delay(const NetworkRetryPolicy& policy, unsigned retry, std::mt19937& random) {
  auto delay = policy.first_delay;
  for (unsigned i = 0; i < retry && delay < policy.max_delay; ++i) delay *= 2;
  delay = std::min(delay, policy.max_delay);
  std::uniform_int_distribution<long long> jitter(0, delay.count() / 5);
  return delay - std::chrono::milliseconds(jitter(random));
}

PatchProgress waiting_for_network_record(const PatchProgress& last, std::chrono::milliseconds delay) {
  const long long seconds = std::max<long long>(1, (delay.count() + 999) / 1000);
  PatchProgress p = last;  // where the run got to: bar, bytes and file stay
  p.status = "downloading";
  p.error_code.reset();
  p.message = "Waiting for the connection… retrying in " + std::to_string(seconds) + " s";
  p.phase_key = "waiting_for_network";
  p.params = PatchProgress::params_from<1>({{{"retryInSeconds", std::to_string(seconds)}}});
  return p;
}

namespace {

using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

// How far each phase got over all attempts: a record past that is progress.
class ProgressMark {
 public:
  bool advances(const PatchProgress& p) {
    const std::string key = p.phase_key.value_or(p.status);
    auto [it, fresh] = furthest_.try_emplace(key, p.downloaded_bytes);
    if (fresh) return p.downloaded_bytes > 0 || p.status != "checking";
    if (p.downloaded_bytes <= it->second) return false;
    it->second = p.downloaded_bytes;
    return true;
  }

 private:
  std::map<std::string, std::uint64_t> furthest_;
};

}  // namespace

Task<core::Result<bool, PatcherError>> run_with_network_retry(NetworkRetryPolicy policy, std::shared_ptr<RetryWake> wake,
                                                              std::optional<runtime::CancellationToken> pause,
                                                              const ProgressSink& sink, RunAttempt attempt) {
  const runtime::CancellationToken paused = pause.value_or(runtime::CancellationToken());
  std::mt19937 random(std::random_device{}());
  ProgressMark mark;
  PatchProgress last;
  auto last_progress = Clock::now();
  ProgressSink watching = [&](PatchProgress p) {
    if (mark.advances(p)) last_progress = Clock::now();
    last = p;
    sink(std::move(p));
  };
  for (unsigned retry = 0;;) {
    const auto progress_before = last_progress;
    auto outcome = co_await attempt(watching);
    // Whatever a pause broke off (a transfer, an extraction, a step) ends the run as paused.
    if (!outcome && paused.is_cancelled()) co_return core::fail(PatcherError::update_cancelled());
    if (outcome || !outcome.error().transient()) co_return outcome;
    if (last_progress != progress_before) retry = 0;  // it got further: the back-off starts again
    const auto stalled_for = Clock::now() - last_progress;
    if (stalled_for >= policy.give_up_after) co_return outcome;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(policy.give_up_after - stalled_for);
    const auto delay = std::min(retry_delay(policy, retry++, random), left);
    sink(waiting_for_network_record(last, delay));
    const runtime::CancellationToken woken = wake ? wake->arm() : runtime::CancellationToken();
    co_await (runtime::sleep_for(delay) || woken.wait() || paused.wait());
    if (paused.is_cancelled()) co_return core::fail(PatcherError::update_cancelled());
  }
}

}  // namespace patcher
