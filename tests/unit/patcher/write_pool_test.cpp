/*
 * Runs write jobs on a pool of threads and checks its promises: jobs of one target stay in order
 * on one writer, a failure closes the queue, and queued bytes stay under a bound. Each job goes in
 * through submit with its target, byte count and archive position, and finish reports the failure,
 * if there was one.
 */
#include "patcher/write_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

namespace patcher {
namespace {

using Done = core::Result<void, PatcherError>;

TEST(WritePoolTest, JobsOfOneTargetRunInOrderOnOneWriter) {
  std::map<std::string, std::vector<int>> seen;  // each target's list is touched by one writer only
  std::map<std::string, std::set<std::size_t>> writers;
  const std::string targets[] = {"a", "b", "c", "d", "e"};
  for (const auto& t : targets) {
    // Creates the keys before the pool starts. The jobs then only look up existing entries;
    // inserting into the map from several writers would be a data race.
    seen[t];
    writers[t];
  }
  {
    WritePool pool(4, 1 << 20);
    for (int i = 0; i < 500; ++i) {
      const std::string& target = targets[i % 5];
      ASSERT_TRUE(pool.submit(target, 10, static_cast<std::size_t>(i), [&, target, i](std::size_t writer) -> Done {
        seen[target].push_back(i);
        writers[target].insert(writer);
        return {};
      }));
    }
    // Has to come before the lists are read below, as jobs may still be running until then.
    EXPECT_FALSE(pool.finish());
  }
  for (const auto& t : targets) {
    ASSERT_EQ(seen[t].size(), 100u) << t;
    EXPECT_TRUE(std::is_sorted(seen[t].begin(), seen[t].end())) << t;
    EXPECT_EQ(writers[t].size(), 1u) << t;
  }
}

TEST(WritePoolTest, AFailureStopsTheQueueAndIsReported) {
  WritePool pool(2, 1 << 20);
  ASSERT_TRUE(pool.submit("x", 1, 7, [](std::size_t) -> Done { return core::fail(PatcherError::io("x: No space left on device")); }));
  ASSERT_TRUE(pool.submit("y", 1, 8, [](std::size_t) -> Done { throw std::runtime_error("boom"); }));
  // Lets the failures happen first, so that the refusal of the next submit does not depend on
  // timing.
  pool.wait_idle();
  EXPECT_FALSE(pool.submit("z", 1, 9, [](std::size_t) -> Done { return {}; }));
  auto failure = pool.finish();
  ASSERT_TRUE(failure);
  // The earliest failure in archive order, whichever writer met its failure first.
  EXPECT_EQ(failure->first, 7u);
  EXPECT_EQ(failure->second.display(), "I/O error: x: No space left on device");

  WritePool other(1, 1 << 20);
  ASSERT_TRUE(other.submit("y", 1, 0, [](std::size_t) -> Done { throw std::runtime_error("boom"); }));
  auto thrown = other.finish();
  ASSERT_TRUE(thrown);
  EXPECT_EQ(thrown->second.code(), "extraction_error");
  EXPECT_NE(thrown->second.display().find("extraction worker failed: boom"), std::string::npos);
}

TEST(WritePoolTest, QueuedBytesAreBounded) {
  WritePool pool(2, 100);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(pool.submit("a", 100, 0, [released](std::size_t) -> Done {
    released.wait();
    return {};
  }));
  std::atomic<bool> queued{false};
  // This submit is expected to block, so it runs on its own thread; on the test thread it would
  // never reach release.set_value().
  std::thread second([&] {
    EXPECT_TRUE(pool.submit("b", 1, 1, [](std::size_t) -> Done { return {}; }));
    queued = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(queued);  // the first job still holds the whole bound
  release.set_value();
  second.join();
  EXPECT_TRUE(queued);
  EXPECT_FALSE(pool.finish());
}

}  // namespace
}  // namespace patcher
