// Failures: libcurl's texts for refused connections and timeouts, sinks that stop a transfer, and
// cancellation from another task.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <stdexcept>

#include "../../support/loopback_listener.hpp"
#include "client_fixture.hpp"

namespace http_test {
namespace {

using ::testing::MatchesRegex;
using http::ErrorKind;
using http::Millis;
using http::Request;

// Body sink for tests that look at the outcome and not at the bytes.
core::Result<void, std::string> accept_all(std::string_view) { return {}; }

TEST(HttpErrors, RefusedConnectionGivesLibcurlsText) {
  auto client = make_client();
  // A port without a listener makes the connection fail at once instead of running into a timeout.
  const auto port = closed_port();
  auto response = client->send_blocking(get(TestServer::base(port) + "/"));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ErrorKind::Transport);
  EXPECT_THAT(response.error().message,
              MatchesRegex("Failed to connect to 127\\.0\\.0\\.1 port " + std::to_string(port) +
                           " after [0-9]+ ms: Couldn't connect to server"));
}

// A listener whose accept queue is full: further connection attempts get no answer at all.
class SilentListener {
 public:
  SilentListener() {
    const auto listening = test_support::listen_on_loopback(0);
    listener_ = listening.fd;
    port_ = listening.port();
    // This connection takes up the queue. The class never calls accept, so the place stays taken
    // until the destructor closes both sockets; keep the object alive while requests run.
    filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(filler_, reinterpret_cast<const sockaddr*>(&listening.address), sizeof listening.address);
  }
  ~SilentListener() {
    ::close(filler_);
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  std::uint16_t port_ = 0;
};

TEST(HttpErrors, ConnectTimeoutPerRequest) {
  SilentListener silent;
  auto client = make_client();  // connect timeout 5 s by default
  Request request = get(TestServer::base(silent.port()) + "/");
  // Overrides the client's connect timeout for this request alone.
  request.connect_timeout = Millis{300};
  auto response = client->send_blocking(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ErrorKind::Timeout);
  // libcurl words it by where in the connect it noticed the time was up.
  EXPECT_THAT(response.error().message,
              MatchesRegex("Failed to connect to 127\\.0\\.0\\.1 port " + std::to_string(silent.port()) +
                           " after [0-9]+ ms: Timeout was reached|Connection timed out after [0-9]+ milliseconds|"
                           "Connection timeout after [0-9]+ ms"));
}

TEST(HttpErrors, TotalTimeoutFromClientAndRequest) {
  http::ClientOptions options;
  // Applies to requests that set no total timeout of their own; the two requests further down
  // replace it, once with a shorter and once with a longer time.
  options.total_timeout = Millis{300};
  auto client = make_client(options);

  // Client setting: the server never answers.
  auto silent = client->send_blocking(get(server().url("/headers-stall")));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().kind, ErrorKind::Timeout);
  EXPECT_THAT(silent.error().message, MatchesRegex("Operation timed out after [0-9]+ milliseconds with 0 bytes received"));

  // Request override, shorter: the body stalls after 100 bytes.
  Request stalled = get(server().url("/stall?bytes=100"));
  // Below the client's 300 ms, and the server has sent 100 bytes before it goes quiet, so the
  // expected text names 100 bytes where the first case had 0.
  stalled.total_timeout = Millis{200};
  auto partial = client->stream_blocking(stalled, {}, accept_all);
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().kind, ErrorKind::Timeout);
  EXPECT_THAT(partial.error().message,
              MatchesRegex("Operation timed out after [0-9]+ milliseconds with 100 out of 1000000 bytes received"));

  // Request override, longer: a body that takes about 600 ms completes.
  Request slow = get(server().url("/chunked?n=6&delay=100"));
  // Six chunks 100 ms apart take about 600 ms, twice the client's 300 ms, so the request completes
  // only if its own value wins.
  slow.total_timeout = Millis{10000};
  auto done = client->send_blocking(slow);
  ASSERT_TRUE(done) << done.error().message;
  // A line such as "chunk-0\n" has 8 bytes, so six of them make 48.
  EXPECT_EQ(done->body.size(), 6u * 8u);
}

TEST(HttpErrors, StallBoundEndsASilentTransfer) {
  auto client = make_client({.total_timeout = http::Millis(0)});
  for (const char* path : {"/stall?bytes=1000", "/headers-stall"}) {
    SCOPED_TRACE(path);
    http::Request request = get(server().url(path));
    request.stall_timeout = http::Millis(1000);
    const auto t0 = std::chrono::steady_clock::now();
    auto response = client->send_blocking(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, ErrorKind::Stalled);
    EXPECT_NE(response.error().message.find("too slow"), std::string::npos) << response.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));  // long before anyone gives up
  }
  // A transfer whose bytes keep coming is not cut by the bound, however long it takes in all.
  http::Request steady = get(server().url("/chunked?n=8&delay=300"));
  steady.stall_timeout = http::Millis(1000);
  auto response = client->send_blocking(steady);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_NE(response->body.find("chunk-7"), std::string::npos);
}

// A URL the parser refuses never reaches libcurl; one it takes, libcurl refuses in its own words.
TEST(HttpErrors, BadUrlsAreRefused) {
  auto client = make_client();
  struct Case {
    std::string url;
    ErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"ftp://127.0.0.1/file", ErrorKind::Transport, "Protocol \"ftp\" not supported or disabled in libcurl"},
      {"file:///etc/passwd", ErrorKind::Transport, "Protocol \"file\" not supported or disabled in libcurl"},
      {"http://", ErrorKind::InvalidRequest, "invalid URL: empty host"},
      {"/relative", ErrorKind::InvalidRequest, "invalid URL: relative URL without a base"},
  };
  for (const auto& c : cases) {
    auto response = client->send_blocking(get(c.url));
    ASSERT_FALSE(response) << c.url;
    EXPECT_EQ(response.error().kind, c.kind) << c.url;
    EXPECT_EQ(response.error().message, c.message) << c.url;
  }
}

TEST(HttpErrors, SinkErrorsStopTheTransfer) {
  auto client = make_client();
  int chunks = 0;
  auto by_chunk = client->stream_blocking(get(server().url("/bytes/1000000")), {},
                                          [&](std::string_view) -> core::Result<void, std::string> {
                                            ++chunks;
                                            // The sink's text comes back unchanged as the message
                                            // of the Aborted error, so a caller can show the real
                                            // reason.
                                            return core::fail("No space left on device");
                                          });
  ASSERT_FALSE(by_chunk);
  EXPECT_EQ(by_chunk.error().kind, ErrorKind::Aborted);
  EXPECT_EQ(by_chunk.error().message, "No space left on device");
  // A million bytes would come in many chunks; a count of 1 shows the sink is not called again
  // after it has refused.
  EXPECT_EQ(chunks, 1);

  // The second body sink counts into the same variable, so it has to start from 0 again.
  chunks = 0;
  auto by_head = client->stream_blocking(
      get(server().url("/bytes/1000")),
      [](const http::ResponseHead& head) -> core::Result<void, std::string> {
        return core::fail("unexpected status " + head.status_line());
      },
      [&](std::string_view) -> core::Result<void, std::string> {
        ++chunks;
        return {};
      });
  ASSERT_FALSE(by_head);
  EXPECT_EQ(by_head.error().kind, ErrorKind::Aborted);
  EXPECT_EQ(by_head.error().message, "unexpected status 200 OK");
  // The head sink runs before the body is passed on, so refusing there means the body sink is not
  // called.
  EXPECT_EQ(chunks, 0);

  // The client keeps working after aborted transfers.
  auto after = client->send_blocking(get(server().url("/bytes/10")));
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->body, pattern_bytes(10));
}

TEST(HttpErrors, ThrowingSinksAbortAndLeaveTheHandleUsable) {
  // Requests made one after another take the same pooled handle, so the last ones show it still works.
  auto client = make_client();
  auto throwing_head = client->stream_blocking(
      get(server().url("/bytes/1000")),
      [](const http::ResponseHead&) -> core::Result<void, std::string> { throw std::bad_alloc(); },
      [](std::string_view) -> core::Result<void, std::string> { return {}; });
  ASSERT_FALSE(throwing_head);
  EXPECT_EQ(throwing_head.error().kind, ErrorKind::Aborted);
  // The standard leaves this text to the library, so it is asked for here and not written out.
  EXPECT_EQ(throwing_head.error().message, std::bad_alloc().what());

  auto throwing_chunk = client->stream_blocking(get(server().url("/chunked?n=3")), {},
                                                [](std::string_view) -> core::Result<void, std::string> {
                                                  throw std::runtime_error("disk went away");
                                                });
  ASSERT_FALSE(throwing_chunk);
  EXPECT_EQ(throwing_chunk.error().kind, ErrorKind::Aborted);
  EXPECT_EQ(throwing_chunk.error().message, "disk went away");

  // If the aborted transfers had left callbacks or an error behind in the handle, these plain
  // requests would fail or return a wrong body.
  for (int i = 0; i < 3; ++i) {
    auto after = client->send_blocking(get(server().url("/bytes/10")));
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_EQ(after->body, pattern_bytes(10));
  }
}

TEST(HttpErrors, WholeBodyReadsStopAtTheirLimit) {
  auto client = make_client();
  struct Case {
    std::string path;
    std::uint64_t limit;
    bool fits;
  };
  // /bytes states its length; /chunked (3 lines of 8 bytes) does not.
  const Case cases[] = {
      {"/bytes/1000", 1000, true}, {"/bytes/1001", 1000, false}, {"/chunked?n=3", 24, true}, {"/chunked?n=3", 23, false}};
  for (const auto& c : cases) {
    auto request = get(server().url(c.path));
    request.max_body_bytes = c.limit;
    auto response = client->send_blocking(request);
    if (c.fits) {
      ASSERT_TRUE(response) << c.path << ": " << response.error().message;
      EXPECT_EQ(response->body.size(), c.limit) << c.path;
    } else {
      ASSERT_FALSE(response) << c.path;
      EXPECT_EQ(response.error().kind, ErrorKind::BodyTooLarge) << c.path;
      EXPECT_EQ(response.error().message, http::body_too_large_text(c.limit)) << c.path;
    }
  }
}

TEST(HttpCancel, FromAnotherTaskMidBody) {
  runtime::Runtime rt(4, 8);
  auto client = make_client();
  runtime::CancellationToken cancel;
  // Used as a one-time signal from the body sink to the canceller, not to stop anything.
  runtime::CancellationToken first_chunk;
  std::atomic<std::size_t> received{0};

  Request request = get(server().url("/stall?bytes=5000"));
  // Far longer than the test should take, so that the transfer ends by cancellation and not by a
  // timeout.
  request.total_timeout = Millis{60000};
  // The request holds its own token object, yet cancelling the local one reaches it, because
  // copies share one state.
  request.cancel = cancel;
  // The lambda is kept in a named variable because a coroutine reads its captures through the
  // lambda object, which has to live until the task has finished.
  auto transfer = [&]() -> runtime::Task<core::Result<http::ResponseHead, http::Error>> {
    co_return co_await client->stream(rt, request, {}, [&](std::string_view chunk) -> core::Result<void, std::string> {
      received += chunk.size();
      // Runs for each chunk that arrives; firing a token again after the first time changes
      // nothing for the waiting task.
      first_chunk.cancel();
      return {};
    });
  };
  auto canceller = [&]() -> runtime::Task<void> {
    // Waiting for the first chunk places the cancellation in the middle of the body, without
    // relying on a sleep.
    co_await first_chunk.wait();
    cancel.cancel();
  };
  rt.spawn(canceller());
  auto result = rt.block_on(transfer());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::Cancelled);
  EXPECT_EQ(received.load(), 5000u);

  // The cancelled transfer must not spoil the client for later requests.
  auto after = client->send_blocking(get(server().url("/bytes/10")));
  ASSERT_TRUE(after) << after.error().message;
}

TEST(HttpCancel, WhileWaitingForTheResponseAndBeforeStart) {
  auto client = make_client();
  runtime::CancellationToken cancel;
  Request waiting = get(server().url("/headers-stall"));
  waiting.total_timeout = Millis{60000};
  waiting.cancel = cancel;
  std::thread canceller([&] {
    // Gives the request time to be sent, so the token fires while the client is waiting for
    // headers.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel.cancel();
  });
  auto result = client->send_blocking(waiting);
  // Joined before the first ASSERT, which may return from the test while the thread is still
  // joinable.
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::Cancelled);

  // A token that has already fired stops the request before anything is received.
  Request late = get(server().url("/bytes/10"));
  // The token stays fired after its first use, so the same one serves for a request that is
  // cancelled from the start.
  late.cancel = cancel;
  int chunks = 0;
  auto refused = client->stream_blocking(late, {}, [&](std::string_view) -> core::Result<void, std::string> {
    ++chunks;
    return {};
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Cancelled);
  EXPECT_EQ(chunks, 0);
}

}  // namespace
}  // namespace http_test
