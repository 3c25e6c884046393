#include "patcher/archive/write_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <algorithm>
#include <optional>
#include <vector>
#include <stdexcept>
#include <thread>

namespace patcher {
namespace {

using Done = core::Result<void, PatcherError>;
using Worked = core::Result<WritePool::Commit, PatcherError>;
const WritePool::Commit kNothing;

// Uneven jobs, one failing: every commit runs after the work of all jobs before it, and none
// after the failure in archive order.
TEST(WritePoolTest, CommitsFollowTheWorkOfEveryEarlierJob) {
  constexpr std::size_t kJobs = 400, kFailing = 300;
  std::vector<std::atomic<bool>> worked(kJobs), committed(kJobs);
  std::atomic<bool> early{false};
  std::optional<std::pair<std::size_t, PatcherError>> failure;
  {
    WritePool pool(4, 1 << 20);
    for (std::size_t i = 0; i < kJobs; ++i) {
      (void)pool.submit(10, i, [&, i](std::size_t) -> Worked {
        if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
        if (i == kFailing) return core::fail(PatcherError::io("f: No space left on device"));
        worked[i] = true;
        return WritePool::Commit([&, i]() -> Done {
          for (std::size_t j = 0; j < i; ++j) early = early || !worked[j];
          committed[i] = true;
          return {};
        });
      });
    }
    failure = pool.finish();
  }
  EXPECT_FALSE(early);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->first, kFailing);
  for (std::size_t i = 0; i < kJobs; ++i) EXPECT_EQ(committed[i], i < kFailing) << i;
}

TEST(WritePoolTest, AFailureStopsTheQueueAndIsReported) {
  WritePool pool(2, 1 << 20);
  // The first job fails only once the second is queued: a pool that knows of a failure takes no
  // more jobs.
  std::promise<void> second_queued;
  std::shared_future<void> queued = second_queued.get_future().share();
  ASSERT_TRUE(pool.submit(1, 7, [queued](std::size_t) -> Worked {
    queued.wait();
    return core::fail(PatcherError::io("x: No space left on device"));
  }));
  ASSERT_TRUE(pool.submit(1, 8, [](std::size_t) -> Worked { throw std::runtime_error("boom"); }));
  second_queued.set_value();
  EXPECT_FALSE(pool.await_turn(9));  // both ended, one failed before it
  EXPECT_FALSE(pool.submit(1, 9, [](std::size_t) -> Worked { return kNothing; }));
  auto failure = pool.finish();
  ASSERT_TRUE(failure);
  // The earliest failure in archive order, whichever writer met its failure first.
  EXPECT_EQ(failure->first, 7u);
  EXPECT_EQ(failure->second.display(), "I/O error: x: No space left on device");

  WritePool other(1, 1 << 20);
  ASSERT_TRUE(other.submit(1, 0, [](std::size_t) -> Worked { throw std::runtime_error("boom"); }));
  auto thrown = other.finish();
  ASSERT_TRUE(thrown);
  EXPECT_EQ(thrown->second.code(), "extraction_error");
  EXPECT_NE(thrown->second.display().find("extraction worker failed: boom"), std::string::npos);
}

TEST(WritePoolTest, QueuedBytesAreBounded) {
  WritePool pool(2, 100);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(pool.submit(100, 0, [released](std::size_t) -> Worked {
    released.wait();
    return kNothing;
  }));
  std::atomic<bool> queued{false};
  std::thread second([&] {
    EXPECT_TRUE(pool.submit(1, 1, [](std::size_t) -> Worked { return kNothing; }));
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
