// The task pool, the blocking pool and block_on.
#include <gtest/gtest.h>

#include <latch>
#include <stdexcept>
#include <thread>

#include "helpers.hpp"

namespace runtime_test {
namespace {

using StrandOfPool = asio::strand<runtime::ElasticPool::executor_type>;

TEST(SpawnBlocking, RunsOffTheTaskThreadsAndResumesOnTheCallersStrand) {
  runtime::Runtime rt(2, 4);
  // Each field starts at the value that fails its check, so a job that never ran cannot pass by
  // accident.
  struct Seen {
    bool fn_on_task_thread = true;
    bool fn_on_blocking_pool = false;
    bool resumed_on_own_strand = false;
    bool resumed_on_task_thread = false;
  };
  constexpr int kTasks = 8;
  // Sized before any task starts, so the references handed out stay valid. Each task writes only
  // its own element, which needs no lock.
  std::vector<Seen> seen(kTasks);
  auto one = [&](Seen& out) -> runtime::Task<void> {
    auto executor = co_await asio::this_coro::executor;
    // Yields null if the executor is of another type. The pointer refers into executor, which
    // stays alive in the coroutine frame across the wait below.
    const auto* strand = executor.target<StrandOfPool>();
    if (strand == nullptr) throw std::logic_error("task is not on a strand of the task pool");
    const auto task_pool = strand->get_inner_executor();
    // Named: g++ 12 would destroy a lambda temporary inside co_await twice.
    auto job = [&out, task_pool, &rt] {
      out.fn_on_task_thread = task_pool.running_in_this_thread();
      out.fn_on_blocking_pool = rt.blocking_pool().get_executor().running_in_this_thread();
      return 42;
    };
    const int value = co_await runtime::spawn_blocking(rt, std::move(job));
    // Checked after the wait, so it shows where the task was resumed. The 42 confirms that the
    // job's result came back with it.
    out.resumed_on_own_strand = strand->running_in_this_thread() && value == 42;
    out.resumed_on_task_thread = task_pool.running_in_this_thread();
  };
  run_together(rt, kTasks, [&](int i) { return one(seen[i]); });
  for (const auto& s : seen) {
    EXPECT_FALSE(s.fn_on_task_thread);
    EXPECT_TRUE(s.fn_on_blocking_pool);
    EXPECT_TRUE(s.resumed_on_own_strand);
    EXPECT_TRUE(s.resumed_on_task_thread);
  }
}

TEST(SpawnBlocking, JobsRunInParallelWithoutBlockingTasks) {
  // Eight jobs that only finish once all eight run at the same time, on a task pool of one
  // thread that meanwhile still runs other tasks.
  runtime::Runtime rt(1, 8);
  // Each job blocks its thread until the eighth arrives, so with fewer than eight blocking threads
  // the test would hang rather than fail.
  std::latch all_running(8);
  std::atomic<int> ticks{0};
  auto job = [&]() -> runtime::Task<void> {
    auto wait_for_all = [&all_running] { all_running.arrive_and_wait(); };
    co_await runtime::spawn_blocking(rt, std::move(wait_for_all));
  };
  auto ticker = [&]() -> runtime::Task<void> {
    // The ticker needs the single task thread. If a job blocked that thread, these ticks could not
    // advance.
    while (ticks < 3) {
      co_await runtime::sleep_for(1ms);
      ++ticks;
    }
  };
  run_together(rt, 9, [&](int i) { return i < 8 ? job() : ticker(); });
  EXPECT_EQ(ticks.load(), 3);
}

TEST(SpawnBlocking, ExceptionsReachTheAwaitingTask) {
  runtime::Runtime rt(2, 2);
  auto failing = [&]() -> runtime::Task<std::string> {
    try {
      auto job = []() -> int { throw std::runtime_error("disk on fire"); };
      co_await runtime::spawn_blocking(rt, std::move(job));
    } catch (const std::runtime_error& e) {
      co_return std::string(e.what());
    }
    // Reached only if the job's exception got lost on the way back to this task.
    co_return std::string("no exception");
  };
  EXPECT_EQ(rt.block_on(failing()), "disk on fire");
}

TEST(BlockOn, ReturnsValuesAndRethrows) {
  runtime::Runtime rt(2, 2);
  auto value = []() -> runtime::Task<std::string> {
    co_await runtime::sleep_for(1ms);
    co_return std::string("done");
  };
  EXPECT_EQ(rt.block_on(value()), "done");
  auto thrower = []() -> runtime::Task<void> {
    // Suspends first, so the exception is thrown from a resumed coroutine and not during its first
    // run.
    co_await yield();
    throw std::runtime_error("boom");
  };
  EXPECT_THROW(rt.block_on(thrower()), std::runtime_error);
}

TEST(SleepFor, WaitsAtLeastTheDurationAndLosesRacesItShould) {
  runtime::Runtime rt(2, 2);
  auto timed = []() -> runtime::Task<runtime::Clock::duration> {
    const auto start = runtime::Clock::now();
    co_await runtime::sleep_for(30ms);
    co_return runtime::Clock::now() - start;
  };
  // Only a lower bound, since a busy machine may resume the task later than asked.
  EXPECT_GE(rt.block_on(timed()), 30ms);
  auto race = []() -> runtime::Task<std::size_t> {
    // The second sleep wins, giving index 1, and the ten-second one is cancelled. Without that
    // cancellation, block_on would take the full ten seconds.
    auto result = co_await (runtime::sleep_for(10s) || runtime::sleep_for(1ms));
    co_return result.index();
  };
  EXPECT_EQ(rt.block_on(race()), 1u);
}

}  // namespace
}  // namespace runtime_test
