// One byte rate shared by every connection of an update run: a token bucket that transfers draw
// from as bytes arrive. Drawing may overdraw the bucket; the drawer then receives nothing more until
// the bucket has been refilled past its draw, so the sum over all connections keeps to the limit
// however many there are. The limit can be changed or lifted while transfers wait. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "http/client.hpp"
#include "runtime/sync.hpp"

namespace patcher {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // A draw's place in line: covered once the bucket has been refilled up to it.
  struct Ticket {
    std::uint64_t generation = 0;
    double position = 0;
  };

  // A full bucket holds this much time's worth (at least kMinBurst bytes): little enough that a
  // limited run keeps close to its limit from the start, and at least one receive chunk.
  static constexpr double kBurstSeconds = 0.05;
  static constexpr double kMinBurst = 16384;

  // None (or zero) is no limit.
  explicit RateLimiter(std::optional<std::uint64_t> bytes_per_second = std::nullopt,
                       Clock::time_point now = Clock::now());

  void set_limit(std::optional<std::uint64_t> bytes_per_second, Clock::time_point now = Clock::now());

  // Draws `bytes` that have arrived (or are about to be asked for).
  Ticket take(std::size_t bytes, Clock::time_point now = Clock::now());
  // How long from `now` until the draw is covered at the current limit; zero without a limit.
  Clock::duration remaining(const Ticket& ticket, Clock::time_point now = Clock::now());

  // Draws and sleeps until covered, following limit changes while it sleeps. Looks at `stopped`
  // at least every kStopPoll and returns false once it answers true.
  static constexpr std::chrono::milliseconds kStopPoll{100};
  bool acquire(std::size_t bytes, const std::function<bool()>& stopped = {});

 private:
  void refill(Clock::time_point now);
  Clock::duration remaining_locked(const Ticket& ticket, Clock::time_point now);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t rate_ = 0;  // bytes per second, 0 = no limit
  double burst_ = 0;        // what a full bucket holds
  double credited_ = 0;     // bytes put into the bucket in this generation
  double taken_ = 0;        // bytes drawn in this generation
  Clock::time_point refilled_at_;
  std::uint64_t generation_ = 0;  // a new one each time a limit is switched on or lifted
};

// A body sink that draws every chunk from `limiter` before handing it on; a fired `cancel` ends
// the wait at once, so a cancelled run is not held up by its limit.
http::ChunkSink throttled_sink(std::shared_ptr<RateLimiter> limiter, http::ChunkSink inner,
                               std::optional<runtime::CancellationToken> cancel = std::nullopt);

}  // namespace patcher
