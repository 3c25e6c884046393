// The asynchronous mutex and the counting semaphore under contention, with waits that lose races.
#include <gtest/gtest.h>

#include <random>

#include "helpers.hpp"

namespace runtime_test {
namespace {

TEST(AsyncMutex, HeldAcrossSuspensionsUnderContention) {
  runtime::Runtime rt(8, 2);
  runtime::AsyncMutex mutex;
  Occupancy holders;
  long counter = 0;  // deliberately not atomic: only the lock protects it
  constexpr int kTasks = 40;
  constexpr int kRounds = 50;
  auto worker = [&]() -> runtime::Task<void> {
    for (int i = 0; i < kRounds; ++i) {
      auto guard = co_await mutex.lock();
      holders.enter();
      // The read and the write sit on either side of a suspension. If two tasks ever held the lock
      // together, both could read 10 and both write 11, and the total would fall short of 2000.
      const long seen = counter;
      co_await yield();  // other tasks run while this one holds the lock
      if (i % 7 == 0) co_await runtime::sleep_for(100us);
      counter = seen + 1;
      // Leaves before the guard goes out of scope at the end of the round, so the next holder
      // cannot enter while this one is still counted.
      holders.leave();
    }
  };
  run_together(rt, kTasks, [&](int) { return worker(); });
  EXPECT_EQ(counter, kTasks * kRounds);
  EXPECT_EQ(holders.peak(), 1);
}

TEST(AsyncMutex, TryLockAndExplicitUnlock) {
  runtime::AsyncMutex mutex;
  auto first = mutex.try_lock();
  ASSERT_TRUE(first);
  EXPECT_FALSE(mutex.try_lock());
  first->unlock();
  // Succeeds while the first guard object still exists, so it is the explicit unlock that freed
  // the mutex.
  auto second = mutex.try_lock();
  EXPECT_TRUE(second);
}

TEST(AsyncMutex, AWaitThatLosesARaceDoesNotTakeOrReleaseTheLock) {
  runtime::Runtime rt(4, 2);
  runtime::AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  auto impatient = [&]() -> runtime::Task<std::size_t> {
    // The lock is held throughout, so only the timer can win, which gives index 1.
    auto raced = co_await (mutex.lock() || runtime::sleep_for(5ms));
    co_return raced.index();
  };
  EXPECT_EQ(rt.block_on(impatient()), 1u);
  EXPECT_FALSE(mutex.try_lock()) << "the abandoned wait released a lock it never had";
  // After the real holder lets go, nothing may still own the mutex. A hand-over to the abandoned
  // wait would make the next try_lock fail.
  held->unlock();
  EXPECT_TRUE(mutex.try_lock()) << "the abandoned wait kept the lock";
}

TEST(AsyncMutex, ExclusiveWhileWaitsTimeOutAroundIt) {
  // Patient and impatient tasks mixed: timeouts racing hand-overs never break exclusion and never
  // lose the lock.
  runtime::Runtime rt(8, 2);
  runtime::AsyncMutex mutex;
  Occupancy holders;
  std::atomic<int> acquired{0};
  std::atomic<int> gave_up{0};
  auto worker = [&](int seed) -> runtime::Task<void> {
    std::minstd_rand random(seed);
    for (int i = 0; i < 40; ++i) {
      auto raced = co_await (mutex.lock() || runtime::sleep_for(std::chrono::microseconds(random() % 300)));
      if (raced.index() == 1) {
        ++gave_up;
        continue;
      }
      // The guard lives until the end of this round, so the sleep below happens with the lock
      // held. That makes the timers of other tasks expire while they wait.
      auto guard = std::move(std::get<0>(raced));
      holders.enter();
      ++acquired;
      co_await runtime::sleep_for(std::chrono::microseconds(random() % 100));
      holders.leave();
    }
  };
  run_together(rt, 24, [&](int i) { return worker(i + 1); });
  EXPECT_EQ(holders.peak(), 1);
  // Each of the 960 attempts must end in exactly one of the two counts.
  EXPECT_EQ(acquired + gave_up, 24 * 40);
  // Without a single timeout the test would not have exercised the race at all.
  EXPECT_GT(gave_up.load(), 0);
  EXPECT_TRUE(mutex.try_lock());
}

TEST(Semaphore, PermitsNeverExceededUnderContention) {
  runtime::Runtime rt(8, 2);
  constexpr int kPermits = 3;
  runtime::Semaphore semaphore(kPermits);
  Occupancy users;
  std::atomic<int> done{0};
  auto worker = [&]() -> runtime::Task<void> {
    for (int i = 0; i < 20; ++i) {
      // A false result means the semaphore was closed, which this test never does. Ending early
      // would show up as fewer than 600 completed rounds.
      if (!co_await semaphore.acquire()) co_return;
      users.enter();
      co_await yield();
      co_await runtime::sleep_for(50us);
      users.leave();
      semaphore.release();
      ++done;
    }
  };
  run_together(rt, 30, [&](int) { return worker(); });
  EXPECT_EQ(done.load(), 30 * 20);
  // Equality checks both sides: never more than three users at once, and three really did run
  // together at some point.
  EXPECT_EQ(users.peak(), kPermits);
  int free = 0;
  while (semaphore.try_acquire()) ++free;
  EXPECT_EQ(free, kPermits);
}

TEST(Semaphore, TryAcquireAndClose) {
  runtime::Runtime rt(4, 2);
  runtime::Semaphore semaphore(2);
  EXPECT_TRUE(semaphore.try_acquire());
  EXPECT_TRUE(semaphore.try_acquire());
  EXPECT_FALSE(semaphore.try_acquire());
  semaphore.release();
  EXPECT_TRUE(semaphore.try_acquire());

  std::atomic<int> waiting{0};
  std::atomic<int> refused{0};
  auto waiter = [&]() -> runtime::Task<void> {
    ++waiting;
    if (!co_await semaphore.acquire()) ++refused;
  };
  auto closer = [&]() -> runtime::Task<void> {
    while (waiting < 5) co_await runtime::sleep_for(1ms);
    co_await runtime::sleep_for(5ms);
    semaphore.close();
  };
  run_together(rt, 6, [&](int i) { return i < 5 ? waiter() : closer(); });
  EXPECT_EQ(refused.load(), 5);
  semaphore.release();
  EXPECT_FALSE(semaphore.try_acquire());
  auto after = [&]() -> runtime::Task<bool> { co_return co_await semaphore.acquire(); };
  EXPECT_FALSE(rt.block_on(after()));
}

TEST(Semaphore, AbandonedWaitsKeepTheCountRight) {
  runtime::Runtime rt(8, 2);
  constexpr int kPermits = 2;
  runtime::Semaphore semaphore(kPermits);
  Occupancy users;
  std::atomic<int> gave_up{0};
  auto worker = [&](int seed) -> runtime::Task<void> {
    std::minstd_rand random(seed);
    for (int i = 0; i < 40; ++i) {
      auto raced = co_await (semaphore.acquire() || runtime::sleep_for(std::chrono::microseconds(random() % 200)));
      if (raced.index() == 1) {
        ++gave_up;
        continue;
      }
      // Winning the race is not enough: the result is also false for a closed semaphore, and then
      // there is no permit to give back.
      if (!std::get<0>(raced)) co_return;
      users.enter();
      co_await runtime::sleep_for(std::chrono::microseconds(random() % 100));
      users.leave();
      // No guard object returns the permit, so this path must release exactly once, and the path
      // that gave up must not release at all.
      semaphore.release();
    }
  };
  run_together(rt, 24, [&](int i) { return worker(i + 1); });
  // Only an upper bound here, because random timeouts do not guarantee that both permits are ever
  // in use together.
  EXPECT_LE(users.peak(), kPermits);
  EXPECT_GT(gave_up.load(), 0);
  int free = 0;
  while (semaphore.try_acquire()) ++free;
  // Fewer than two means a permit was granted to a wait that had already given up. More than two
  // means such a wait returned one it never had.
  EXPECT_EQ(free, kPermits) << "permits were lost or made up by abandoned waits";
}

}  // namespace
}  // namespace runtime_test
