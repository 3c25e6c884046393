// The bounded channel: back-pressure, close, races with timers, many producers and consumers.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "helpers.hpp"

namespace runtime_test {
namespace {

TEST(Channel, SendersWaitWhileFull) {
  runtime::Runtime rt(4, 2);
  runtime::Channel<int> channel(2);
  std::atomic<int> sent{0};
  // The captures live in the lambda object and not in the coroutine, so the lambda must outlive
  // each task made from it. Here it outlives block_on.
  auto sender = [&]() -> runtime::Task<void> {
    for (int i = 0; i < 5; ++i) {
      // Counts only after the send has completed, so a send that is still waiting for room is not
      // included.
      if (co_await channel.send(i)) ++sent;
    }
  };
  auto test = [&]() -> runtime::Task<std::vector<int>> {
    runtime::TaskSet set(rt);
    set.spawn(sender());
    co_await runtime::sleep_for(20ms);
    std::vector<int> observed{sent.load()};  // the capacity, then the sender waits
    // With both places taken, try_send must fail at once. The 99 must not turn up among the
    // received values either.
    EXPECT_FALSE(channel.try_send(99));
    std::vector<int> values;
    for (int i = 0; i < 5; ++i) {
      auto value = co_await channel.receive();
      if (value) values.push_back(*value);
    }
    co_await set.join();
    observed.insert(observed.end(), values.begin(), values.end());
    co_return observed;
  };
  // The leading 2 is the count seen while the sender was stuck: 0 and 1 were buffered and the send
  // of 2 was waiting. The received values follow in order.
  EXPECT_EQ(rt.block_on(test()), (std::vector<int>{2, 0, 1, 2, 3, 4}));
  EXPECT_EQ(sent.load(), 5);
}

TEST(Channel, CloseDrainsThenEnds) {
  runtime::Runtime rt(4, 2);
  runtime::Channel<std::string> channel(3);
  EXPECT_TRUE(channel.try_send("a"));
  EXPECT_TRUE(channel.try_send("b"));
  // Closing refuses new values but keeps the two already buffered, so the drain loop yields "a"
  // and "b" before it gets an empty result.
  channel.close();
  EXPECT_FALSE(channel.try_send("c"));
  auto drain = [&]() -> runtime::Task<std::vector<std::string>> {
    std::vector<std::string> out;
    while (auto value = co_await channel.receive()) out.push_back(*value);
    EXPECT_FALSE(co_await channel.send("d"));
    co_return out;
  };
  EXPECT_EQ(rt.block_on(drain()), (std::vector<std::string>{"a", "b"}));
}

TEST(Channel, CloseWakesWaitingSendersAndReceivers) {
  runtime::Runtime rt(4, 2);
  runtime::Channel<int> full(1);
  runtime::Channel<int> empty(1);
  // Fills the only place, so that every later send on this channel has to wait.
  ASSERT_TRUE(full.try_send(1));
  std::atomic<int> blocked{0};
  std::atomic<int> refused_sends{0};
  std::atomic<int> ended_receives{0};
  auto sender = [&]() -> runtime::Task<void> {
    // Counted just before the wait begins, so a count of six does not yet prove that all six tasks
    // are suspended. The extra 5 ms in the test body gives the last ones time to get there.
    ++blocked;
    if (!co_await full.send(2)) ++refused_sends;
  };
  auto receiver = [&]() -> runtime::Task<void> {
    ++blocked;
    if (!co_await empty.receive()) ++ended_receives;
  };
  auto test = [&]() -> runtime::Task<void> {
    runtime::TaskSet set(rt);
    for (int i = 0; i < 3; ++i) {
      set.spawn(sender());
      set.spawn(receiver());
    }
    while (blocked < 6) co_await runtime::sleep_for(1ms);
    co_await runtime::sleep_for(5ms);
    full.close();
    empty.close();
    co_await set.join();
  };
  rt.block_on(test());
  EXPECT_EQ(refused_sends.load(), 3);
  EXPECT_EQ(ended_receives.load(), 3);
}

TEST(Channel, ReceiveRacedWithATimerLeavesTheChannelWorking) {
  runtime::Runtime rt(4, 2);
  runtime::Channel<int> channel(4);
  auto test = [&]() -> runtime::Task<std::vector<int>> {
    std::vector<int> out;
    for (int i = 0; i < 20; ++i) {
      auto raced = co_await (channel.receive() || runtime::sleep_for(200us));
      out.push_back(static_cast<int>(raced.index()));  // 1: the timer won on the empty channel
    }
    // Buffering still works after all those abandoned receives.
    EXPECT_TRUE(channel.try_send(7));
    EXPECT_TRUE(channel.try_send(8));
    for (int i = 0; i < 2; ++i) {
      auto buffered = co_await (channel.receive() || runtime::sleep_for(10s));
      out.push_back(buffered.index() == 0 ? *std::get<0>(buffered) : -1);
    }
    co_return out;
  };
  std::vector<int> expected(20, 1);
  expected.push_back(7);
  expected.push_back(8);
  EXPECT_EQ(rt.block_on(test()), expected);
}

TEST(Channel, ManyProducersAndImpatientConsumersLoseNothing) {
  runtime::Runtime rt(8, 2);
  runtime::Channel<int> channel(3);
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 300;
  std::mutex mutex;
  std::multiset<int> received;
  std::atomic<int> producers_left{kProducers};
  auto producer = [&](int id) -> runtime::Task<void> {
    for (int i = 0; i < kPerProducer; ++i) {
      // Each value is unique because i stays below 10000: producer 2 at i = 5 sends 20005. A lost
      // or doubled value can therefore be told apart.
      if (!co_await channel.send(id * 10000 + i)) break;
      if (i % 50 == 0) co_await yield();
    }
    // Only the last producer to finish closes the channel. An earlier close would refuse the
    // values that the others still have to send.
    if (--producers_left == 0) channel.close();
  };
  auto consumer = [&](int seed) -> runtime::Task<void> {
    std::minstd_rand random(seed);
    for (;;) {
      // Half of the receives give up quickly; a value must never vanish with them.
      auto raced = co_await (channel.receive() || runtime::sleep_for(std::chrono::microseconds(random() % 40)));
      if (raced.index() == 1) continue;
      auto value = std::move(std::get<0>(raced));
      // An empty optional means closed and drained, which is the only way out of this loop. A
      // timeout goes round again instead.
      if (!value) co_return;
      // This is a blocking mutex, so no co_await may come between taking it and the end of the
      // scope.
      std::lock_guard lock(mutex);
      received.insert(*value);
    }
  };
  // Indexes 0 to 3 become consumers with seeds 1 to 4, and 4 to 7 become producers 0 to 3.
  run_together(rt, 4 + kProducers, [&](int i) { return i < 4 ? consumer(i + 1) : producer(i - 4); });
  std::multiset<int> expected;
  for (int p = 0; p < kProducers; ++p) {
    for (int i = 0; i < kPerProducer; ++i) expected.insert(p * 10000 + i);
  }
  EXPECT_EQ(received.size(), expected.size());
  // Comparing multisets ignores arrival order but catches duplicates as well as losses among the
  // 1200 values.
  EXPECT_TRUE(received == expected);
}

TEST(Channel, OrderFromOneSenderIsKept) {
  runtime::Runtime rt(4, 2);
  runtime::Channel<int> channel(1);
  auto sender = [&]() -> runtime::Task<void> {
    for (int i = 0; i < 200; ++i) co_await channel.send(i);
    channel.close();
  };
  auto test = [&]() -> runtime::Task<bool> {
    runtime::TaskSet set(rt);
    set.spawn(sender());
    int next = 0;
    bool in_order = true;
    while (auto value = co_await channel.receive()) in_order = in_order && *value == next++;
    co_await set.join();
    // next stops advancing at the first mismatch, and the final check against 200 also catches
    // values missing at the end.
    co_return in_order && next == 200;
  };
  EXPECT_TRUE(rt.block_on(test()));
}

}  // namespace
}  // namespace runtime_test
