#include "patcher/transfer/rate_limiter.hpp"

#include <algorithm>

namespace patcher {
namespace {

double burst_for(std::uint64_t rate) {
  return std::max(static_cast<double>(rate) * RateLimiter::kBurstSeconds, RateLimiter::kMinBurst);
}

}  // namespace

RateLimiter::RateLimiter(std::optional<std::uint64_t> bytes_per_second, Clock::time_point now) : refilled_at_(now) {
  set_limit(bytes_per_second, now);
}

void RateLimiter::refill(Clock::time_point now) {
  if (now <= refilled_at_) return;
  const double seconds = std::chrono::duration<double>(now - refilled_at_).count();
  refilled_at_ = now;
  credited_ = std::min(credited_ + seconds * static_cast<double>(rate_), taken_ + burst_);
}

void RateLimiter::set_limit(std::optional<std::uint64_t> bytes_per_second, Clock::time_point now) {
  const std::uint64_t rate = bytes_per_second.value_or(0);
  {
    std::lock_guard lock(mutex_);
    refill(now);
    if (rate == rate_) return;
    if (rate == 0 || rate_ == 0) {
      // Switched on or lifted: earlier draws no longer count, a switched-on bucket starts full.
      ++generation_;
      taken_ = 0;
      credited_ = burst_for(rate);
    }
    rate_ = rate;
    burst_ = burst_for(rate);
    credited_ = std::min(credited_, taken_ + burst_);
    refilled_at_ = now;
  }
  changed_.notify_all();
}

RateLimiter::Ticket RateLimiter::take(std::size_t bytes, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (rate_ == 0) return {generation_, 0};
  refill(now);
  taken_ += static_cast<double>(bytes);
  return {generation_, taken_};
}

RateLimiter::Clock::duration RateLimiter::remaining_locked(const Ticket& ticket, Clock::time_point now) {
  if (rate_ == 0 || ticket.generation != generation_) return Clock::duration::zero();
  refill(now);
  if (credited_ >= ticket.position) return Clock::duration::zero();
  const double seconds = (ticket.position - credited_) / static_cast<double>(rate_);
  return std::max(Clock::duration(1), std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
}

RateLimiter::Clock::duration RateLimiter::remaining(const Ticket& ticket, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  return remaining_locked(ticket, now);
}

bool RateLimiter::acquire(std::size_t bytes, const std::function<bool()>& stopped) {
  const Ticket ticket = take(bytes);
  std::unique_lock lock(mutex_);
  for (;;) {
    const Clock::duration wait = remaining_locked(ticket, Clock::now());
    if (wait == Clock::duration::zero()) return true;
    if (stopped) {
      lock.unlock();
      const bool stop = stopped();
      lock.lock();
      if (stop) return false;
    }
    changed_.wait_for(lock, stopped ? std::min<Clock::duration>(wait, kStopPoll) : wait);
  }
}

http::ChunkSink throttled_sink(std::shared_ptr<RateLimiter> limiter, http::ChunkSink inner,
                               std::optional<runtime::CancellationToken> cancel) {
  return [limiter = std::move(limiter), inner = std::move(inner), cancel = std::move(cancel)](std::string_view chunk) {
    std::function<bool()> stopped;
    if (cancel) stopped = [&cancel] { return cancel->is_cancelled(); };
    limiter->acquire(chunk.size(), stopped);
    return inner(chunk);
  };
}

}  // namespace patcher
