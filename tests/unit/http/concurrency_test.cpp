// Many transfers at once from tasks, and connection reuse across requests, threads and tasks.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client_fixture.hpp"

namespace http_test {
namespace {

using http::Request;

TEST(HttpConcurrency, ThirtyStreamsAtOnceFromTasks) {
  constexpr int kStreams = 30;
  runtime::Runtime rt(4, 40);
  auto client = make_client();
  std::vector<std::string> bodies(kStreams);
  std::vector<int> heads(kStreams, 0);
  std::vector<std::optional<http::Error>> errors(kStreams);
  std::atomic<int> finished{0};

  auto one = [&](int i) -> runtime::Task<void> {
    // The server answers only once all thirty requests are inside at the same time.
    auto result = co_await client->stream(
        rt, get(server().url("/barrier?n=" + std::to_string(kStreams) + "&delay=10")),
        [&, i](const http::ResponseHead& head) -> core::Result<void, std::string> {
          heads[i] += head.status == 200 ? 1 : 100;
          return {};
        },
        [&, i](std::string_view chunk) -> core::Result<void, std::string> {
          bodies[i].append(chunk);
          return {};
        });
    if (!result) errors[i] = result.error();
    ++finished;
  };
  auto all = [&]() -> runtime::Task<void> {
    runtime::TaskSet set(rt);
    for (int i = 0; i < kStreams; ++i) set.spawn(one(i));
    co_await set.join();
  };
  rt.block_on(all());

  std::string expected;
  for (int i = 0; i < 10; ++i) expected += "released-" + std::to_string(i) + "\n";
  EXPECT_EQ(finished.load(), kStreams);
  for (int i = 0; i < kStreams; ++i) {
    EXPECT_FALSE(errors[i]) << i << ": " << errors[i]->message;
    EXPECT_EQ(heads[i], 1) << i;
    EXPECT_EQ(bodies[i], expected) << i;
  }
}

void fetch_ok(http::Client& client) {
  auto response = client.send_blocking(get(server().url("/bytes/1000")));
  ASSERT_TRUE(response) << response.error().message;
  ASSERT_EQ(response->body.size(), 1000u);
}

TEST(HttpConcurrency, ConnectionReusedAcrossRequestsThreadsAndTasks) {
  auto client = make_client();
  const int start = connection_count(*client);

  for (int i = 0; i < 10; ++i) fetch_ok(*client);
  EXPECT_EQ(connection_count(*client), start);

  // One request per thread, one thread after another: still the same connection.
  for (int i = 0; i < 4; ++i) {
    std::thread worker([&] { fetch_ok(*client); });
    worker.join();
  }
  EXPECT_EQ(connection_count(*client), start);

  // From tasks, through the blocking pool.
  runtime::Runtime rt(2, 4);
  auto tasks = [&]() -> runtime::Task<void> {
    for (int i = 0; i < 5; ++i) {
      auto response = co_await client->send(rt, get(server().url("/bytes/10")));
      EXPECT_TRUE(response);
    }
  };
  rt.block_on(tasks());
  EXPECT_EQ(connection_count(*client), start);

  // Parallel threads need parallel connections, but no more than one each, and the idle ones are
  // kept for the next burst.
  constexpr int kThreads = 12;
  auto burst = [&] {
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&] {
        for (int i = 0; i < 10; ++i) fetch_ok(*client);
      });
    }
    for (auto& worker : workers) worker.join();
  };
  burst();
  const int after_burst = connection_count(*client);
  EXPECT_LE(after_burst, start + kThreads);
  burst();
  // The idle connections of the first burst serve the second: together they never needed more
  // than one a thread (how many the first one needed depends on how the threads met).
  EXPECT_LE(connection_count(*client), start + kThreads);

  // Another client has its own connections.
  auto other = make_client();
  const int before_other = connection_count(*client);
  fetch_ok(*other);
  EXPECT_EQ(connection_count(*client), before_other + 1);
}

}  // namespace
}  // namespace http_test
