/*
 * Sizes, stops and joins the two thread pools, and gives tasks strands and a timer-based sleep.
 */
#include "runtime/runtime.hpp"

#include <algorithm>
#include <thread>

namespace runtime {
namespace {
unsigned task_thread_count(unsigned requested) {
  if (requested != 0) return requested;
  // hardware_concurrency may return 0 when the count is unknown; the limit is then 2.
  return std::max(2u, std::thread::hardware_concurrency());
}
}  // namespace

// Asked for 1 task thread, the pool stays at one; asked for 8, it starts two.
Runtime::Runtime(unsigned task_threads, unsigned blocking_threads)
    : tasks_(std::min(kInitialTaskThreads, task_thread_count(task_threads)), task_thread_count(task_threads)),
      blocking_(1, std::max(1u, blocking_threads)) {}

Runtime::~Runtime() {
  stop();
  tasks_.join();
  blocking_.join();
}

Executor Runtime::make_strand() { return asio::make_strand(tasks_.get_executor()); }

void Runtime::stop() {
  tasks_.stop();
  blocking_.stop();
}

Task<void> sleep_for(Clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  // A cancelled wait throws std::system_error out of this co_await.
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace runtime
