// The growing pool under the runtime: few threads at rest, more while work waits, a hard limit,
// and back to the minimum after a quiet spell.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <latch>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"

namespace runtime_test {
namespace {

using namespace std::chrono_literals;

// Polls until the condition holds or five seconds pass.
template <class F>
bool eventually(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(ElasticPool, GrowsWhileWorkWaitsStopsAtItsLimitAndShrinksWhenQuiet) {
  runtime::ElasticPool pool(1, 4, 100ms);
  EXPECT_EQ(pool.threads(), 1u);
  // Six jobs that hold their thread until released: only four threads may exist, and the two
  // jobs beyond them wait their turn instead of getting threads of their own.
  std::latch release(1);
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < 6; ++i) {
    asio::post(pool, [&] {
      ++started;
      release.wait();
      ++finished;
    });
  }
  EXPECT_TRUE(eventually([&] { return started.load() == 4; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(started.load(), 4);
  EXPECT_EQ(pool.threads(), 4u);
  release.count_down();
  EXPECT_TRUE(eventually([&] { return finished.load() == 6; }));
  EXPECT_EQ(pool.peak_threads(), 4u);
  EXPECT_TRUE(eventually([&] { return pool.threads() == 1u; })) << pool.threads() << " threads after the quiet spell";
  // Grown again after shrinking: the pool still serves parallel work.
  std::latch both(2);
  for (int i = 0; i < 2; ++i) asio::post(pool, [&] { both.arrive_and_wait(); });
  EXPECT_TRUE(eventually([&] { return both.try_wait(); }));
}

// Context switches of every thread of this process but the calling one: a thread that sleeps
// until it is woken makes none.
unsigned long switches_of_other_threads() {
  const auto self = std::to_string(::gettid());
  unsigned long total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == self) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.find("ctxt_switches:") != std::string::npos) total += std::stoul(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

TEST(ElasticPool, ThreadsAtRestSleepUntilTheQuietSpellEnds) {
  runtime::ElasticPool pool(1, 3, 10s);
  std::latch release(1);
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; ++i) {
    asio::post(pool, [&] {
      release.wait();
      ++finished;
    });
  }
  ASSERT_TRUE(eventually([&] { return pool.threads() == 3u; }));
  release.count_down();
  ASSERT_TRUE(eventually([&] { return finished.load() == 3; }));
  std::this_thread::sleep_for(100ms);
  const auto before = switches_of_other_threads();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(switches_of_other_threads(), before) << "an idle pool thread woke up";
  EXPECT_EQ(pool.threads(), 3u) << "the extra threads left before their quiet spell ended";
}

TEST(ElasticPool, JobsPostedFromManyThreadsAtOnceAllGetAThread) {
  // Sixteen jobs that each wait until all sixteen run; posted at the same moment from sixteen
  // threads, so the pool's growth decisions race each other.
  constexpr int kJobs = 16;
  runtime::ElasticPool pool(1, kJobs);
  std::atomic<int> inside{0};
  std::atomic<int> met{0};
  std::latch go(1);
  std::vector<std::thread> posters;
  for (int i = 0; i < kJobs; ++i) {
    posters.emplace_back([&] {
      go.wait();
      asio::post(pool, [&] {
        ++inside;
        if (eventually([&] { return inside.load() == kJobs; })) ++met;
      });
    });
  }
  go.count_down();
  for (auto& poster : posters) poster.join();
  EXPECT_TRUE(eventually([&] { return met.load() == kJobs; })) << met.load() << " of " << kJobs << " jobs saw all the others running";
}

TEST(ElasticPool, ARuntimeAtRestHoldsOnlyItsInitialThreads) {
  runtime::Runtime rt(16, 64);
  EXPECT_EQ(rt.task_pool().threads(), runtime::Runtime::kInitialTaskThreads);
  EXPECT_EQ(rt.blocking_pool().threads(), 1u);
  // Timers and strands work on the pool's own threads.
  auto nap = []() -> runtime::Task<int> {
    co_await runtime::sleep_for(2ms);
    co_return 7;
  };
  EXPECT_EQ(rt.block_on(nap()), 7);
  EXPECT_LE(rt.task_pool().peak_threads(), 16u);
}

}  // namespace
}  // namespace runtime_test
