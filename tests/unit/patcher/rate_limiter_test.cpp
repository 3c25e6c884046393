#include "patcher/transfer/rate_limiter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>
#include <vector>

namespace patcher {
namespace {

using Clock = RateLimiter::Clock;
using std::chrono::milliseconds;

constexpr std::uint64_t kMB = 1'000'000;
constexpr auto kBurst = static_cast<std::size_t>(kMB * RateLimiter::kBurstSeconds);  // of a 1 MB/s bucket

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST(RateLimiterTest, WithoutALimitNothingWaits) {
  const Clock::time_point t0{};
  RateLimiter limiter(std::nullopt, t0);
  EXPECT_EQ(limiter.remaining(limiter.take(1ull << 40, t0), t0), Clock::duration::zero());
  RateLimiter zero(0, t0);
  EXPECT_EQ(zero.remaining(zero.take(1ull << 40, t0), t0), Clock::duration::zero());
}

TEST(RateLimiterTest, DrawsFromAllConnectionsQueueBehindEachOther) {
  const Clock::time_point t0{};
  RateLimiter limiter(1 * kMB, t0);
  EXPECT_EQ(limiter.remaining(limiter.take(kBurst, t0), t0), Clock::duration::zero());  // a full bucket
  const auto first = limiter.take(500'000, t0);
  EXPECT_NEAR(seconds(limiter.remaining(first, t0)), 0.5, 1e-6);
  EXPECT_NEAR(seconds(limiter.remaining(first, t0 + milliseconds(200))), 0.3, 1e-6);
  // A second connection's draw is covered only after the first one's.
  const auto second = limiter.take(250'000, t0 + milliseconds(200));
  EXPECT_NEAR(seconds(limiter.remaining(second, t0 + milliseconds(200))), 0.55, 1e-6);
  EXPECT_EQ(limiter.remaining(first, t0 + milliseconds(500)), Clock::duration::zero());
  EXPECT_EQ(limiter.remaining(second, t0 + milliseconds(750)), Clock::duration::zero());
  // An idle limiter saves up one bucket, not more.
  const Clock::time_point later = t0 + std::chrono::seconds(60);
  EXPECT_EQ(limiter.remaining(limiter.take(kBurst, later), later), Clock::duration::zero());
  EXPECT_GT(limiter.remaining(limiter.take(1000, later), later), Clock::duration::zero());
}

TEST(RateLimiterTest, ChangesApplyToDrawsThatAlreadyWait) {
  const Clock::time_point t0{};
  RateLimiter limiter(1 * kMB, t0);
  const auto ticket = limiter.take(kBurst + kMB, t0);  // one second short
  limiter.set_limit(2 * kMB, t0 + milliseconds(500));    // half a megabyte left, at twice the rate
  EXPECT_NEAR(seconds(limiter.remaining(ticket, t0 + milliseconds(500))), 0.25, 1e-6);
  limiter.set_limit(std::nullopt, t0 + milliseconds(600));
  EXPECT_EQ(limiter.remaining(ticket, t0 + milliseconds(600)), Clock::duration::zero());
  // Switched on again: a fresh, full bucket; the old draw stays covered.
  limiter.set_limit(1 * kMB, t0 + milliseconds(700));
  EXPECT_EQ(limiter.remaining(ticket, t0 + milliseconds(700)), Clock::duration::zero());
  EXPECT_EQ(limiter.remaining(limiter.take(kBurst, t0 + milliseconds(700)), t0 + milliseconds(700)),
            Clock::duration::zero());
}

TEST(RateLimiterTest, ThirtyConnectionsTogetherKeepToTheLimit) {
  // Simulated time: each connection receives 16 KiB chunks and asks for more once its draw is covered.
  const Clock::time_point t0{};
  constexpr std::uint64_t kRate = 3 * kMB;
  RateLimiter limiter(kRate, t0);
  std::vector<Clock::time_point> ready(30, t0);
  std::uint64_t received = 0;
  Clock::time_point now = t0;
  while (received < 30 * kMB) {
    auto next = std::min_element(ready.begin(), ready.end());
    now = *next;
    const auto ticket = limiter.take(16384, now);
    received += 16384;
    *next = now + limiter.remaining(ticket, now);
  }
  // Once every draw is covered, exactly the first full bucket plus the rate times the time has come in.
  const Clock::time_point end = *std::max_element(ready.begin(), ready.end());
  EXPECT_NEAR(static_cast<double>(received), kRate * RateLimiter::kBurstSeconds + kRate * seconds(end - t0), 1.0);
}

TEST(RateLimiterTest, LiftingTheLimitWakesBlockedDrawers) {
  RateLimiter limiter(1000);  // a draw of 10 MB would take almost three hours
  std::vector<std::future<void>> waiting;
  for (int i = 0; i < 4; ++i) waiting.push_back(std::async(std::launch::async, [&] { limiter.acquire(10 * kMB); }));
  std::this_thread::sleep_for(milliseconds(50));
  limiter.set_limit(std::nullopt);
  for (auto& w : waiting) EXPECT_EQ(w.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(RateLimiterTest, ThrottledSinkPassesChunksOnAndEndsItsWaitOnCancel) {
  auto limiter = std::make_shared<RateLimiter>(1'000'000);
  std::string received;
  runtime::CancellationToken cancel;
  auto sink = throttled_sink(limiter, [&](std::string_view chunk) -> core::Result<void, std::string> {
    received.append(chunk);
    return {};
  }, cancel);
  ASSERT_TRUE(sink("first ").ok());
  ASSERT_TRUE(sink("second").ok());
  EXPECT_EQ(received, "first second");

  limiter->set_limit(1000);  // the next chunk would wait almost three hours
  auto waiting = std::async(std::launch::async, [&] { return sink(std::string(10'000'000, 'x')).ok(); });
  std::this_thread::sleep_for(milliseconds(50));
  cancel.cancel();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
}

}  // namespace
}  // namespace patcher
