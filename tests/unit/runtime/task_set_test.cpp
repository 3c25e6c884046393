// The task set: children stop together at their next suspension point, and join waits for them.
#include <gtest/gtest.h>

#include <thread>

#include "helpers.hpp"

namespace runtime_test {
namespace {

// Counts the children whose frames have been torn down.
struct EndMarker {
  // Points at a counter in the test body, so that counter has to outlive every child frame that
  // holds a marker.
  std::atomic<int>* ended;
  // Runs both when a coroutine returns and when its frame is destroyed while suspended, so a child
  // stopped halfway is counted too.
  ~EndMarker() { ++*ended; }
};

TEST(TaskSet, CancelStopsChildrenAtTheirNextSuspension) {
  runtime::Runtime rt(4, 2);
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  std::atomic<int> went_past{0};
  runtime::Channel<int> never(1);
  runtime::Semaphore none(0);
  runtime::AsyncMutex mutex;
  auto held = mutex.try_lock();
  auto sleeper = [&]() -> runtime::Task<void> {
    EndMarker marker{&ended};
    ++started;
    co_await runtime::sleep_for(1h);
    ++went_past;
  };
  auto looper = [&]() -> runtime::Task<void> {
    EndMarker marker{&ended};
    ++started;
    for (;;) co_await yield();  // busy, but suspends on every round
  };
  auto receiver = [&]() -> runtime::Task<void> {
    EndMarker marker{&ended};
    ++started;
    co_await never.receive();
    ++went_past;
  };
  auto acquirer = [&]() -> runtime::Task<void> {
    EndMarker marker{&ended};
    ++started;
    co_await none.acquire();
    ++went_past;
  };
  auto locker = [&]() -> runtime::Task<void> {
    EndMarker marker{&ended};
    ++started;
    auto guard = co_await mutex.lock();
    ++went_past;
  };
  runtime::TaskSet set(rt);
  set.spawn(sleeper());
  set.spawn(looper());
  set.spawn(receiver());
  set.spawn(acquirer());
  set.spawn(locker());
  while (started < 5) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ended.load(), 0);
  EXPECT_FALSE(set.token().is_cancelled());
  set.cancel();
  EXPECT_TRUE(set.token().is_cancelled());
  rt.block_on(set.join());
  EXPECT_EQ(ended.load(), 5);
  EXPECT_EQ(went_past.load(), 0);
  // Nothing was taken by the stopped waiters.
  EXPECT_FALSE(mutex.try_lock());
  held->unlock();
  EXPECT_TRUE(mutex.try_lock());
  EXPECT_FALSE(none.try_acquire());
}

TEST(TaskSet, JoinWaitsForChildrenThatEndOnTheirOwn) {
  runtime::Runtime rt(4, 2);
  std::atomic<int> finished{0};
  auto child = [&](int ms) -> runtime::Task<void> {
    co_await runtime::sleep_for(std::chrono::milliseconds(ms));
    ++finished;
  };
  auto test = [&]() -> runtime::Task<int> {
    runtime::TaskSet set(rt);
    // The delays run from 0 to 27 ms, so the children end at different times and join has some
    // left to wait for.
    for (int i = 0; i < 10; ++i) set.spawn(child(i * 3));
    co_await set.join();
    // Read right after the first join: a value of 10 shows that this join, not the second one,
    // waited for the slowest child.
    const int seen = finished.load();
    co_await set.join();  // an empty set joins at once
    co_return seen;
  };
  EXPECT_EQ(rt.block_on(test()), 10);
}

TEST(TaskSet, SpawnAfterCancelStopsAtOnceAndDestructorWaits) {
  runtime::Runtime rt(4, 2);
  std::atomic<int> ended{0};
  std::atomic<int> went_past{0};
  auto child = [&]() -> runtime::Task<void> {
    EndMarker marker{&ended};
    co_await runtime::sleep_for(1h);
    ++went_past;
  };
  {
    runtime::TaskSet set(rt);
    set.cancel();
    // The marker is a local of the child's body, so ended can reach 2 only if children of a
    // cancelled set still start and then stop at their sleep.
    set.spawn(child());
    set.spawn(child());
  }  // the destructor blocks until both children have ended
  EXPECT_EQ(ended.load(), 2);
  {
    runtime::TaskSet set(rt);
    for (int i = 0; i < 20; ++i) set.spawn(child());
  }  // destroyed without cancel(): it cancels by itself
  // The 2 children of the first block plus 20 from this one.
  EXPECT_EQ(ended.load(), 22);
  EXPECT_EQ(went_past.load(), 0);
}

TEST(TaskSet, CancelFromAnotherThreadWhileSpawning) {
  runtime::Runtime rt(8, 2);
  std::atomic<int> ended{0};
  auto child = [&]() -> runtime::Task<void> {
    EndMarker marker{&ended};
    for (;;) co_await runtime::sleep_for(1ms);
  };
  for (int round = 0; round < 20; ++round) {
    runtime::TaskSet set(rt);
    std::thread spawner([&] {
      for (int i = 0; i < 20; ++i) set.spawn(child());
    });
    std::this_thread::sleep_for(std::chrono::microseconds(round * 50));
    set.cancel();
    spawner.join();
    rt.block_on(set.join());
    EXPECT_EQ(ended.load(), 20 * (round + 1));  // the join waited for every child of the round
  }
  EXPECT_EQ(ended.load(), 20 * 20);
}

}  // namespace
}  // namespace runtime_test
