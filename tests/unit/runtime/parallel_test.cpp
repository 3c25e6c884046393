#include "runtime/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace runtime {
namespace {

// Every item is handed out exactly once, on no more threads than asked for, each thread named by
// a number below that; a thread's number is the same on every item it takes.
TEST(ParallelFor, TakesEveryItemOnceOnAtMostTheThreadsAskedFor) {
  for (const auto& [count, limit] : std::vector<std::pair<std::size_t, std::size_t>>{
           {0, 4}, {1, 8}, {7, 3}, {1000, 8}, {5, 1}, {5, 0}}) {
    std::vector<std::atomic<int>> seen(count);
    std::vector<std::thread::id> thread_of(std::max<std::size_t>(limit, 1));
    std::atomic<bool> worker_out_of_range{false}, worker_moved{false};
    std::mutex mutex;
    std::set<std::thread::id> threads;
    auto ran = parallel_for(count, limit, [&](std::size_t item, std::size_t worker) {
      ++seen[item];
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
      if (worker >= thread_of.size()) {
        worker_out_of_range = true;
        return;
      }
      if (thread_of[worker] == std::thread::id()) thread_of[worker] = std::this_thread::get_id();
      if (thread_of[worker] != std::this_thread::get_id()) worker_moved = true;
    });
    ASSERT_TRUE(ran.ok()) << count << "/" << limit;
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(seen[i].load(), 1) << count << "/" << limit << " at " << i;
    EXPECT_LE(threads.size(), std::max<std::size_t>(limit, 1)) << count << "/" << limit;
    EXPECT_FALSE(worker_out_of_range) << count << "/" << limit;
    EXPECT_FALSE(worker_moved) << count << "/" << limit;
  }
}

// An item that throws is the call's result as the text of what it threw, once every item in hand
// has ended; no item starts after it.
TEST(ParallelFor, AThrowingItemIsTheResultAndStopsTheRest) {
  std::atomic<int> started{0}, ended{0};
  auto ran = parallel_for(1000, 4, [&](std::size_t item) {
    ++started;
    if (item == 2) throw std::runtime_error("item 2 broke");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ++ended;
  });
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error(), "item 2 broke");
  EXPECT_EQ(ended.load(), started.load() - 1);  // the others in hand ran to their end first
  EXPECT_LT(started.load(), 20);                // and the rest never started
}

TEST(Caught, GivesTheAnswerOrTheTextOfWhatWasThrown) {
  EXPECT_EQ(caught([] { return 7; }).value(), 7);
  EXPECT_TRUE(caught([] {}).ok());
  EXPECT_EQ(caught([]() -> int { throw std::runtime_error("disk vanished"); }).error(), "disk vanished");
  EXPECT_EQ(caught([] { throw 42; }).error(), kUnknownFailureText);
}

}  // namespace
}  // namespace runtime
