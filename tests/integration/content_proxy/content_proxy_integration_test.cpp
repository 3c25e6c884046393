// fetch_cms_json against a real HTTP server on 127.0.0.1 (cms_test_server.py, started here).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "commands/app.hpp"
#include "commands/content_proxy.hpp"
#include "core/process.hpp"
#include "core/url/url.hpp"
#include "stack.hpp"
#include "talvex/build_settings.hpp"

namespace {

namespace proxy = commands::content_proxy;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The test server as a child process; its port is the first line it prints.
class TestServer {
 public:
  // Blocks until the child has printed its port or closed its output. On failure it returns null
  // and puts the reason in `error`.
  static std::unique_ptr<TestServer> start(std::string& error) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      error = "pipe failed";
      return nullptr;
    }
    core::SpawnOptions options;
    options.program = "python3";
    options.search_path = true;
    options.args = {TALVEX_CMS_TEST_SERVER};
    options.stdin_pipe = true;  // the server ends when this pipe closes, even if the test crashes
    options.stdout_fd = fds[1];
    options.stderr_fd = STDERR_FILENO;
    auto child = core::spawn_process(options);
    // The parent's copy of the write end has to go, or the read below would not see end of file if
    // the child died before printing.
    close(fds[1]);
    if (!child) {
      close(fds[0]);
      error = child.error();
      return nullptr;
    }
    FILE* out = fdopen(fds[0], "r");
    int port = 0;
    const bool read = out != nullptr && std::fscanf(out, "PORT %d", &port) == 1;
    // This closes fds[0] as well, so nothing reads the server's standard output from here on.
    if (out != nullptr) std::fclose(out);
    // Built before `read` is checked, so that on failure the destructor stops and reaps the child
    // that is already running.
    auto server = std::unique_ptr<TestServer>(new TestServer(std::move(*child), port));
    if (!read) {
      error = "the test server did not print its port";
      return nullptr;
    }
    return server;
  }
  // The signal comes first because the server runs until it is told to end, and the wait then
  // reaps it.
  ~TestServer() {
    (void)core::kill_process(child_.pid(), SIGTERM);
    (void)core::wait_process(child_.pid());
  }
  // `host` lets a test reach or name the same port under another host name; `path_and_query` must
  // bring its own leading slash.
  std::string url(const std::string& path_and_query, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + path_and_query;
  }

 private:
  TestServer(core::Child child, int port) : child_(std::move(child)), port_(port) {}
  core::Child child_;
  int port_;
};

// "/reply?..." with every byte of every value percent-encoded, so that bodies arrive byte for byte.
std::string reply(const core::url::FormPairs& params) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string query;
  for (const auto& [key, value] : params) {
    query += (query.empty() ? "" : "&") + key + "=";
    for (const char c : value) {
      // char may be signed, so byte 0xE9 could be negative and index outside kHex. As unsigned it
      // splits into 14 and 9, giving "%E9".
      const auto byte = static_cast<unsigned char>(c);
      query += {'%', kHex[byte >> 4], kHex[byte & 0xF]};
    }
  }
  return "/reply?" + query;
}

// One server, runtime and client serve the whole suite, which saves a start per test but means
// that the server's state carries over from one test to the next. They are plain pointers so that
// TearDownTestSuite, and not static destruction, decides when they go.
class ContentProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    server_ = TestServer::start(error).release();
    ASSERT_NE(server_, nullptr) << error;
    runtime_ = new runtime::Runtime(2, 8);
    // The options come from the commands' own code and not from the test, which is what gives the
    // User-Agent check its meaning.
    auto client = http::Client::create(commands::shared_http_client_options());
    ASSERT_TRUE(client.ok()) << client.error();
    client_ = new std::shared_ptr<http::Client>(std::move(*client));
  }
  // Reverse order of creation: the client goes while the runtime still exists, and the server
  // outlives both. Deleting a pointer that a failed set-up left null does nothing.
  static void TearDownTestSuite() {
    delete client_;
    delete runtime_;
    delete server_;
  }

  // Runs the asynchronous fetch to its end on the test's thread. With no `timeout_ms` the choice
  // of limit is left to the code under test.
  static core::Result<std::string, std::string> fetch(const std::string& url,
                                                      std::optional<std::uint64_t> timeout_ms = std::nullopt) {
    return runtime_->block_on(proxy::fetch_cms_json_with_client(*runtime_, **client_, url, timeout_ms));
  }
  // Turns an unexpected success into text, so that a comparison fails and shows the body instead
  // of reading an error that is not there.
  static std::string error_of(const std::string& url, std::optional<std::uint64_t> timeout_ms = std::nullopt) {
    auto result = fetch(url, timeout_ms);
    return result ? "succeeded with " + *result : result.error();
  }

  static TestServer* server_;
  static runtime::Runtime* runtime_;
  static std::shared_ptr<http::Client>* client_;
};

TestServer* ContentProxyTest::server_ = nullptr;
runtime::Runtime* ContentProxyTest::runtime_ = nullptr;
std::shared_ptr<http::Client>* ContentProxyTest::client_ = nullptr;

// The body is passed on without being checked as JSON: an empty one, HTML and the cut-off "[1,2"
// all come back as sent, and 203 counts as success just like 200.
TEST_F(ContentProxyTest, ReturnsA2xxBodyUnchanged) {
  const struct {
    core::url::FormPairs params;
    std::string body;
  } cases[] = {
      {{{"type", "application/json"}, {"body", R"({"items":[{"id":1,"title":"Patch 1.2"}]})"}},
       R"({"items":[{"id":1,"title":"Patch 1.2"}]})"},
      {{{"type", "application/json"}}, ""},
      {{{"type", "text/html"}, {"body", "<html>not json</html>"}}, "<html>not json</html>"},
      {{{"status", "203"}, {"body", "[1,2"}}, "[1,2"},
  };
  for (const auto& c : cases) {
    const auto body = fetch(server_->url(reply(c.params)));
    ASSERT_TRUE(body.ok()) << body.error();
    EXPECT_EQ(*body, c.body);
  }
}

// An answer is read up to 4 MiB, whether its length is stated or not.
TEST_F(ContentProxyTest, ReadsAtMostFourMebibytes) {
  const std::string limit = std::to_string(proxy::kMaxBodyBytes);
  const std::string over = std::to_string(proxy::kMaxBodyBytes + 1);
  for (const std::string chunked : {"0", "1"}) {
    const auto whole = fetch(server_->url("/big?bytes=" + limit + "&chunked=" + chunked));
    ASSERT_TRUE(whole.ok()) << whole.error();
    EXPECT_EQ(whole->size(), proxy::kMaxBodyBytes);
    EXPECT_EQ(error_of(server_->url("/big?bytes=" + over + "&chunked=" + chunked)),
              "CMS response is larger than " + limit + " bytes")
        << chunked;
  }
}

// The result is UTF-8 whatever the charset: 0xE9 in ISO-8859-1 becomes C3 A9, and 0x80 in
// windows-1252 is the euro sign, E2 82 AC. With no charset the bytes are read as UTF-8, and the
// two invalid ones, FF and a C3 without its second byte, each become U+FFFD (EF BF BD). An unknown
// charset falls back to UTF-8 too. The UTF-16 case passes its length, as the string would
// otherwise end at the first zero byte.
TEST_F(ContentProxyTest, DecodesTheBodyWithTheResponseCharset) {
  const struct {
    std::string type;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"application/json; charset=ISO-8859-1", "\"Jos\xE9\"", "\"Jos\xC3\xA9\""},
      {"application/json; charset=windows-1252", "\x80", "\xE2\x82\xAC"},
      {"application/json; charset=utf-16le", std::string("[\0]\0", 4), "[]"},
      {"application/json", "\"caf\xC3\xA9\"", "\"caf\xC3\xA9\""},
      {"application/json", "\"\xFF\xC3\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"application/json; charset=x-unknown-set", "\"\xC3\xA9\"", "\"\xC3\xA9\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const auto body = fetch(server_->url(reply({{"type", c.type}, {"body", c.bytes}})));
    ASSERT_TRUE(body.ok()) << body.error();
    EXPECT_EQ(*body, c.text);
  }
}

TEST_F(ContentProxyTest, SendsAcceptJsonWithTheSharedClientsUserAgent) {
  const auto body = fetch(server_->url("/headers"));
  ASSERT_TRUE(body.ok()) << body.error();
  const auto headers = nlohmann::json::parse(*body);
  // The empty default makes a missing header fail the comparison instead of throwing.
  EXPECT_EQ(headers.value("Accept", ""), "application/json");
  EXPECT_EQ(headers.value("User-Agent", ""), talvex::settings::kUserAgent);
}

// The phrase is the one the server sent, as "Database Offline" shows, and the response body stays
// out of the message. 304 is an error here although it is a 3xx status, while a 302 with a
// location is followed.
TEST_F(ContentProxyTest, ReportsAStatusOutside2xxWithItsReasonPhrase) {
  const struct {
    core::url::FormPairs params;
    std::string error;
  } cases[] = {
      {{{"status", "404"}, {"body", "missing"}}, "CMS request failed with HTTP 404 Not Found"},
      {{{"status", "503"}}, "CMS request failed with HTTP 503 Service Unavailable"},
      {{{"status", "500"}, {"reason", "Database Offline"}}, "CMS request failed with HTTP 500 Database Offline"},
      {{{"status", "304"}}, "CMS request failed with HTTP 304 Not Modified"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(server_->url(reply(c.params))), c.error);
}

// Every case expects 500 ms, including those that ask for 0 and 100: smaller values are raised to
// that floor. The limit covers the whole exchange, so the chain's three delays of 300 ms run past
// it together, though each would fit alone.
TEST_F(ContentProxyTest, GivesUpAtTheEffectiveTimeout) {
  // A server that answers late, one that stalls in the body, and a redirect chain whose hops are
  // each quicker than the limit but not together.
  const std::string late = reply({{"delay_ms", "5000"}, {"body", "late"}});
  const std::string stalled = reply({{"body", "stalled body"}, {"body_delay_ms", "5000"}});
  // Built from the last hop back, since each redirect has to contain the complete URL of the next.
  // reply() encodes every byte of the location, so the inner query survives as one value.
  const std::string hop3 = server_->url(reply({{"delay_ms", "300"}, {"body", "end"}}));
  const std::string hop2 = server_->url(reply({{"delay_ms", "300"}, {"status", "302"}, {"location", hop3}}));
  const std::string chain = reply({{"delay_ms", "300"}, {"status", "302"}, {"location", hop2}});
  const struct {
    std::string path;
    std::uint64_t timeout_ms;
  } cases[] = {{late, 0}, {late, 100}, {late, 500}, {stalled, 500}, {chain, 500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " timeoutMs " + std::to_string(c.timeout_ms));
    const auto started = Clock::now();
    EXPECT_EQ(error_of(server_->url(c.path), c.timeout_ms), "CMS request timed out after 500ms");
    // The message alone does not show how long the call waited; the lower bound rules out that 0
    // or 100 was used as given.
    const auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
    // About the limit: not early, and far from the server's 5 s (a margin for a loaded machine).
    EXPECT_GE(elapsed, milliseconds(450));
    EXPECT_LT(elapsed, milliseconds(2500));
  }
}

TEST_F(ContentProxyTest, FollowsRedirectsOnlyToAcceptedUrls) {
  const std::string target = reply({{"body", "followed"}});
  const auto redirect_to = [](const std::string& location) {
    return reply({{"status", "302"}, {"location", location}});
  };
  // An absolute URL under another loopback name, and a relative one.
  for (const std::string& location : {server_->url(target, "localhost"), target}) {
    const auto body = fetch(server_->url(redirect_to(location)));
    ASSERT_TRUE(body.ok()) << location << ": " << body.error();
    EXPECT_EQ(*body, "followed");
  }

  // The trailing dot makes this a different host for the URL check, although the port is this
  // server's own.
  const std::string refused_here = server_->url("/never", "localhost.");
  const struct {
    std::string location;
    std::string error;
  } refused[] = {
      {"http://example.org/x", "CMS redirect to 'http://example.org/x' refused: CMS URL host 'example.org' with "
                               "scheme 'http' is not allowed"},
      {refused_here, "CMS redirect to '" + refused_here +
                         "' refused: CMS URL host 'localhost.' with scheme 'http' is not allowed"},
  };
  // A refused hop reports the same reason as a refused first URL, but with the redirect's target
  // in front.
  for (const auto& c : refused) EXPECT_EQ(error_of(server_->url(redirect_to(c.location))), c.error);

  // The refused hop pointed back at this server under another name: it never got the request.
  const auto log = fetch(server_->url("/log"));
  ASSERT_TRUE(log.ok()) << log.error();
  // The server is shared by the suite, so a path containing "/never" that another test sent could
  // show up here as well.
  EXPECT_EQ(log->find("/never"), std::string::npos) << *log;
}

TEST_F(ContentProxyTest, RefusesAnInvalidUrlBeforeAnyRequest) {
  EXPECT_EQ(error_of("http://example.org/x"), "CMS URL host 'example.org' with scheme 'http' is not allowed");
  EXPECT_EQ(error_of(server_->url("/never-sent", "127.0.0.2")),
            "CMS URL host '127.0.0.2' with scheme 'http' is not allowed");
}

// The command through the devhost binary: registration, arguments and the outcome line.
TEST_F(ContentProxyTest, CommandAnswersThroughTheDevhost) {
  const std::string devhost = (talvex::testing::build_dir() / "talvex-devhost").string();
  // Skips whatever is printed before the outcome: "log\nok null\n" is trimmed to "log\nok null"
  // and yields "ok null". Without an inner newline, npos + 1 is 0 and the whole text is returned.
  const auto last_line = [](const std::string& output) {
    const auto trimmed = output.substr(0, output.find_last_not_of('\n') + 1);
    return trimmed.substr(trimmed.find_last_of('\n') + 1);
  };
  const nlohmann::json ok_args = {{"url", server_->url(reply({{"body", R"({"news":[]})"}}))}, {"timeoutMs", 2000}};
  // The body comes back as a JSON string holding JSON text, not as an object, hence the second
  // round of quoting in the first case. A command that fails exits with 1. The argument errors are
  // built with argument_error, so their general wording can change without breaking this test.
  const struct {
    std::string args;
    int status;
    std::string line;
  } cases[] = {
      {ok_args.dump(), 0, "ok " + nlohmann::json(R"({"news":[]})").dump()},
      {R"({"url":"ftp://localhost/x"})", 1, R"(error "CMS URL host 'localhost' with scheme 'ftp' is not allowed")"},
      {R"({"url":"http://example.org/x"})", 1,
       R"(error "CMS URL host 'example.org' with scheme 'http' is not allowed")"},
      {R"({})", 1,
       "error " + nlohmann::json(commands::argument_error("fetch_cms_json", "url", "a string (required)")).dump()},
      {R"({"url":"http://localhost/x","timeoutMs":-5})", 1,
       "error " + nlohmann::json(commands::argument_error("fetch_cms_json", "timeoutMs", "an unsigned integer")).dump()},
  };
  for (const auto& c : cases) {
    const auto result = talvex::testing::run_command({devhost, "invoke", "fetch_cms_json", c.args});
    EXPECT_EQ(result.status, c.status) << c.args << "\n" << result.output;
    EXPECT_EQ(last_line(result.output), c.line) << c.args;
  }
}

}  // namespace
