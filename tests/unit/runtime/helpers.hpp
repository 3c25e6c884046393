// Small helpers shared by the runtime tests.
#pragma once

#include <atomic>
#include <chrono>

#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace runtime_test {

using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;

// Gives other handlers on the task's strand and pool a chance to run.
inline runtime::Task<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Runs the tasks make(0) .. make(count - 1) at the same time and waits until all have ended.
template <class Make>
void run_together(runtime::Runtime& rt, int count, Make make) {
  auto all = [&]() -> runtime::Task<void> {
    runtime::TaskSet set(rt);
    for (int i = 0; i < count; ++i) set.spawn(make(i));
    co_await set.join();
  };
  rt.block_on(all());
}

// Tracks how many holders are inside a section at once and the most there ever were.
class Occupancy {
 public:
  void enter() {
    const int now = ++inside_;
    int seen = peak_.load();
    while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
    }
  }
  void leave() { --inside_; }
  int peak() const { return peak_.load(); }

 private:
  std::atomic<int> inside_{0};
  std::atomic<int> peak_{0};
};

}  // namespace runtime_test
