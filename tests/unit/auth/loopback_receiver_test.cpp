// The redirect receiver on real sockets: each test binds a receiver on 127.0.0.1 and talks to
// it with plain blocking client sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "auth/loopback/receiver.hpp"

namespace auth::loopback {
namespace {

using namespace std::chrono_literals;

// start() hands this to the receiver as the expected state, while the requests below spell the
// same text literally in their query strings, so both have to change together.
constexpr const char* kState = "st4te";

// A blocking IPv4 client that owns one descriptor. Copying is deleted because two owners would
// close the same descriptor twice.
class Client {
 public:
  // The result of connect is recorded, not asserted, because one test expects the connection to be
  // refused. SO_RCVTIMEO limits each recv, not a whole read_all(), so a server that stays silent
  // makes the read fail instead of hanging the test.
  explicit Client(std::uint16_t port, std::chrono::seconds read_limit = 10s) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{static_cast<time_t>(read_limit.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  // send() may take only part of the bytes, so the loop drops what was taken and goes on.
  // MSG_NOSIGNAL turns a write to a closed peer into an error return, where SIGPIPE would end the
  // test process. An error just stops the sending, and the test judges by what it reads
  // afterwards.
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Everything until the server closes; nullopt when the read limit passed first.
  std::optional<std::string> read_all() {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return out;
      // A reset counts as a close and keeps the bytes read so far: TCP may send one when a server
      // closes a socket that still holds unread input, as after an oversized request. Other
      // errors, the read limit included, give nullopt.
      if (n < 0) return errno == ECONNRESET ? std::optional<std::string>(out) : std::nullopt;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  // True while the server keeps the connection open without sending anything.
  bool still_open() {
    char c;
    // MSG_DONTWAIT returns at once and MSG_PEEK leaves a waiting byte in the queue for a later
    // read. A result of 0 means the peer closed and 1 means it sent something, so both report
    // false.
    const ssize_t n = ::recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Without a CRLF find() gives npos and substr() keeps the whole text, so an empty answer stays
// empty and "<read timed out>" shows up unchanged in a failed comparison.
std::string status_of(const std::string& response) { return response.substr(0, response.find("\r\n")); }

// Uses a new connection per request and relies on the server closing it after the answer, since
// read_all() has no other sign of the end.
std::string round_trip(std::uint16_t port, std::string_view request) {
  Client client(port);
  EXPECT_TRUE(client.connected());
  client.send(request);
  return client.read_all().value_or("<read timed out>");
}

std::string get(std::string_view target) { return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

class ReceiverTest : public ::testing::Test {
 protected:
  // Binding happens on the test thread, so port_ is set and clients can connect as soon as this
  // returns. A second call is fine once finish() has taken the previous outcome; before that,
  // assigning outcome_ would block until the old wait ended.
  void start(std::chrono::nanoseconds timeout = 60s) {
    auto bound = bind_loopback_receiver(runtime_.make_strand());
    ASSERT_TRUE(bound);
    port_ = bound->port;
    EXPECT_EQ(bound->redirect_uri, "http://127.0.0.1:" + std::to_string(port_) + "/callback");
    // block_on occupies the thread that std::async starts, which leaves the test body free to act
    // as the client. The lambda is mutable because the captured listener is moved out again.
    outcome_ = std::async(std::launch::async, [this, listener = std::move(*bound), timeout]() mutable {
      return runtime_.block_on(await_loopback_authorization_code(runtime_, std::move(listener), kState, cancel_, timeout));
    });
  }
  // Turns either result into one string for comparison. get() empties the future, so call this
  // once per start(); the 20s limit reports a stuck wait as text.
  std::string finish() {
    if (outcome_.wait_for(20s) != std::future_status::ready) return "<still waiting>";
    auto result = outcome_.get();
    return result ? "code " + *result : result.error().display();
  }
  bool still_waiting() { return outcome_.wait_for(50ms) == std::future_status::timeout; }

  runtime::Runtime runtime_{4};
  runtime::CancellationToken cancel_;
  std::uint16_t port_ = 0;
  // Declared last so that it is destroyed first: the destructor of a std::async future waits for
  // its task, and that task still uses runtime_ and cancel_.
  std::future<AuthResult<std::string>> outcome_;
};

TEST_F(ReceiverTest, RefusalsKeepWaitingUntilTheCallbackArrives) {
  start();
  // The first four carry the right state and a code, so accepting one of them by mistake would end
  // the wait and fail still_waiting(). The last is 8192 bytes with no end of head in them.
  const std::pair<std::string, const char*> refusals[] = {
      {"POST /callback?code=c&state=st4te HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"get /callback?code=c&state=st4te HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {get("//callback?code=c&state=st4te"), "HTTP/1.1 400 Bad Request"},
      {get("http://127.0.0.1/callback?code=c&state=st4te"), "HTTP/1.1 400 Bad Request"},
      {get("/favicon.ico"), "HTTP/1.1 404 Not Found"},
      {std::string(8192, 'a'), "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& [request, status] : refusals) {
    EXPECT_EQ(status_of(round_trip(port_, request)), status) << request.substr(0, 60);
    EXPECT_TRUE(still_waiting());
  }
  // A head that ends inside the first 8192 bytes is served even when more follows.
  const std::string response = round_trip(port_, get("/callback?state=st4te&code=+abc+&code=") + std::string(9000, 'x'));
  EXPECT_EQ(status_of(response), "HTTP/1.1 200 OK");
  EXPECT_NE(response.find("\r\nContent-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(response.find("Sign-in complete"), std::string::npos);
  // "+abc+" form-decodes to " abc " and comes back trimmed, and the empty second code does not
  // replace the first. The 9000 bytes follow the finished head and are not part of the query.
  EXPECT_EQ(finish(), "code abc");
  // The listener is gone once the wait has ended.
  EXPECT_FALSE(Client(port_).connected());
}

TEST_F(ReceiverTest, TheNotFoundAnswerIsExact) {
  start();
  EXPECT_EQ(round_trip(port_, get("/other")),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 9\r\n"
            "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\n"
            "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\nConnection: close\r\n\r\n"
            "Not Found");
  // The 404 left the wait running, so it has to be cancelled for finish() to return before its own
  // limit.
  cancel_.cancel();
  EXPECT_EQ(finish(), "login_cancelled: Browser sign-in was cancelled.");
}

// A forged or stray callback gets the failure page, but the sign-in goes on to the real redirect.
TEST_F(ReceiverTest, ACallbackWithAnotherStateDoesNotEndTheSignIn) {
  start();
  for (const char* forged : {"/callback?state=forged", "/callback?code=c", "/callback?state=st4tee&code=c"}) {
    const std::string response = round_trip(port_, get(forged));
    EXPECT_EQ(status_of(response), "HTTP/1.1 400 Bad Request") << forged;
    EXPECT_NE(response.find("Invalid authentication state"), std::string::npos) << response;
    EXPECT_TRUE(still_waiting()) << forged;
  }
  EXPECT_EQ(status_of(round_trip(port_, get("/callback?state=st4te&code=real"))), "HTTP/1.1 200 OK");
  EXPECT_EQ(finish(), "code real");
}

TEST_F(ReceiverTest, TheFirstCallbackOutcomeDecidesEvenWhenItIsAnError) {
  const std::tuple<std::string, const char*, const char*> cases[] = {
      {get("/callback?state=st4te"), "Missing authorization code",
       "invalid_callback: Missing authorization code in callback"},
      {get("/callback?state=st4te&error=temporarily_unavailable&error_description=Try%20later"), "<p>Try later</p>",
       "provider_error: temporarily_unavailable (Try later)"},
      {get("/callback?state=st4te&error=access_denied&error_description=User%20cancelled"), "<h1>You cancelled sign-in</h1>",
       "provider_error: access_denied (User cancelled)"},
  };
  for (const auto& [request, page_text, outcome] : cases) {
    start();
    const std::string response = round_trip(port_, request);
    EXPECT_EQ(status_of(response), "HTTP/1.1 400 Bad Request");
    EXPECT_NE(response.find(page_text), std::string::npos) << response;
    EXPECT_EQ(finish(), outcome);
  }
}

// Eight idle connections hold every handler; the real redirect behind them waits, accepted, and is
// answered once they reach their head deadline.
TEST_F(ReceiverTest, IdleConnectionsDoNotKeepTheRealRedirectOut) {
  start();
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<Client>(port_));
    idle.back()->send("GET /call");  // a head that never ends
  }
  Client real(port_);
  real.send(get("/callback?state=st4te&code=behind-idle"));
  const auto response = real.read_all();
  ASSERT_TRUE(response);
  EXPECT_EQ(status_of(*response), "HTTP/1.1 200 OK");
  EXPECT_EQ(finish(), "code behind-idle");
  for (auto& client : idle) EXPECT_EQ(client->read_all(), std::string());  // closed unanswered
}

TEST_F(ReceiverTest, ASilentClientIsDroppedAfterTheHeadTimeAndTheWaitGoesOn) {
  start();
  Client silent(port_, 15s);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(silent.read_all(), std::string());
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, kHeadReadTimeout - 500ms);
  EXPECT_TRUE(still_waiting());
  EXPECT_EQ(status_of(round_trip(port_, get("/callback?state=st4te&code=late"))), "HTTP/1.1 200 OK");
  EXPECT_EQ(finish(), "code late");
}

TEST_F(ReceiverTest, EndsWithLoginTimeoutAtTheDeadlineEvenWithAnIdleConnection) {
  start(300ms);
  Client idle(port_);
  idle.send("GET /callback");
  EXPECT_EQ(finish(), "login_timeout: Browser sign-in timed out after waiting for callback.");
  // The handler of the idle connection ended with the wait and closed its socket.
  EXPECT_EQ(idle.read_all(), std::string());
}

TEST_F(ReceiverTest, CancellingEndsTheWaitAtOnce) {
  start();
  Client idle(port_);
  EXPECT_TRUE(still_waiting());
  // The receiver has its default 60s timeout, so an outcome within the 20s of finish() can only
  // come from the cancellation.
  cancel_.cancel();
  EXPECT_EQ(finish(), "login_cancelled: Browser sign-in was cancelled.");
  EXPECT_EQ(idle.read_all(), std::string());
}

}  // namespace
}  // namespace auth::loopback
