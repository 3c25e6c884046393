// The cancellation token: fired by any holder, awaited by any holder, raced with timers.
#include <gtest/gtest.h>

#include <thread>

#include "helpers.hpp"

namespace runtime_test {
namespace {

TEST(CancellationToken, FiredFromAnotherThreadWakesEveryWaiter) {
  runtime::Runtime rt(4, 2);
  runtime::CancellationToken token;
  constexpr int kWaiters = 20;
  std::atomic<int> waiting{0};
  std::atomic<int> woken{0};
  auto waiter = [&](runtime::CancellationToken copy) -> runtime::Task<void> {
    ++waiting;
    co_await copy.wait();
    if (copy.is_cancelled()) ++woken;
  };
  std::thread canceller([&] {
    while (waiting < kWaiters) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(5ms);
    token.cancel();
    token.cancel();  // firing again changes nothing
  });
  run_together(rt, kWaiters, [&](int) { return waiter(token); });
  canceller.join();
  EXPECT_EQ(woken.load(), kWaiters);
  // Once fired, waits complete at once.
  auto late = [&]() -> runtime::Task<std::size_t> {
    auto raced = co_await (token.wait() || runtime::sleep_for(10s));
    co_return raced.index();
  };
  EXPECT_EQ(rt.block_on(late()), 0u);
}

TEST(CancellationToken, RacedWithATimer) {
  runtime::Runtime rt(4, 2);
  runtime::CancellationToken token;
  // Not fired: the timer wins, many times over, and the losing waits do not pile up or fire.
  auto quiet = [&]() -> runtime::Task<int> {
    int timer_wins = 0;
    for (int i = 0; i < 50; ++i) {
      auto raced = co_await (token.wait() || runtime::sleep_for(1ms));
      timer_wins += raced.index() == 1 ? 1 : 0;
    }
    co_return timer_wins;
  };
  EXPECT_EQ(rt.block_on(quiet()), 50);
  EXPECT_FALSE(token.is_cancelled());

  // Fired from another thread while the race is on: the token wins long before the timer.
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  auto fired = [&]() -> runtime::Task<std::size_t> {
    auto raced = co_await (token.wait() || runtime::sleep_for(30s));
    co_return raced.index();
  };
  EXPECT_EQ(rt.block_on(fired()), 0u);
  canceller.join();
}

TEST(CancellationToken, AnAbandonedWaitIsNotAFiring) {
  // A task stopped from outside while it waits must not carry on as if the token had fired.
  runtime::Runtime rt(2, 2);
  runtime::CancellationToken token;
  std::atomic<bool> went_on{false};
  {
    runtime::TaskSet set(rt);
    auto waiter = [&]() -> runtime::Task<void> {
      co_await token.wait();
      went_on = true;
    };
    set.spawn(waiter());
    std::this_thread::sleep_for(10ms);
    set.cancel();
    rt.block_on(set.join());
  }
  EXPECT_FALSE(went_on.load());
  EXPECT_FALSE(token.is_cancelled());
}

TEST(CancellationToken, ChildrenAndCallbacks) {
  runtime::CancellationToken parent;
  auto child = parent.child();
  auto grandchild = child.child();
  auto sibling = parent.child();
  sibling.cancel();
  EXPECT_FALSE(parent.is_cancelled());  // a child never fires its parent
  EXPECT_FALSE(child.is_cancelled());

  int calls = 0;
  int removed_calls = 0;
  parent.on_cancel([&] { ++calls; });
  const auto id = parent.on_cancel([&] { ++removed_calls; });
  parent.remove_callback(id);
  parent.cancel();
  parent.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(removed_calls, 0);
  // A callback registered after the firing runs at once.
  parent.on_cancel([&] { ++calls; });
  EXPECT_EQ(calls, 2);
  // Copies share the state.
  runtime::CancellationToken copy = grandchild;
  EXPECT_TRUE(copy.is_cancelled());
}

}  // namespace
}  // namespace runtime_test
