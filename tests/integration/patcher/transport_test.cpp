// The launcher's requests over the stack's HTTPS servers: certificate faults end each kind of
// request with the problem named and nothing tried over plain HTTP, and a large sprite sync
// multiplexes its transfers over a few HTTP/2 connections; single requests keep their connection
// and resume TLS sessions on new ones.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "http/client.hpp"

#include "harness.hpp"

namespace patcher_it {
namespace {

using talvex::testing::LocalStack;
using talvex::testing::shared_stack;

std::vector<std::string> access_log_lines(const LocalStack& stack) {
  std::ifstream file(fs::path(stack.info()["logs"].get<std::string>()) / "cdn-access.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

bool stack_speaks_tls(const LocalStack& stack) { return stack.url("scheme") == "https"; }

TEST(TlsFaults, UpdateRunAndContentFetchFailWithTheCertificateProblemAndNoFallback) {
  const auto& stack = shared_stack();
  if (!stack_speaks_tls(stack)) GTEST_SKIP() << "the stack serves plain HTTP here (no private namespace for its authority)";
  Launcher launcher;
  for (const auto& c : talvex::testing::tls_faults()) {
    SCOPED_TRACE(c.name);
    const std::string base = stack.info()["tlsFaults"][c.name].get<std::string>();
    const std::size_t logged_before = access_log_lines(stack).size();

    const fs::path dir = fresh_dir("tls-" + c.name);
    const UpdateRun run = launcher.start_game_update(base + "/live/manifest.json", dir);
    ASSERT_FALSE(run.ok);
    EXPECT_EQ(run.error.rfind("network_error: Network error: ", 0), 0u) << run.error;
    EXPECT_NE(run.error.find(c.problem), std::string::npos) << run.error;
    EXPECT_FALSE(fs::exists(dir / "assets"));

    const UpdateRun content = launcher.dispatch("fetch_cms_json", {{"url", base + "/live/manifest.json"}});
    ASSERT_FALSE(content.ok);
    EXPECT_NE(content.error.find(c.problem), std::string::npos) << content.error;

    // The handshake failed before any request line: nothing was served, over any protocol.
    EXPECT_EQ(access_log_lines(stack).size(), logged_before);
  }
}

// The nginx connection serial numbers ($connection, the last field) of the logged sprite requests.
std::set<std::string> sprite_connections(const std::vector<std::string>& lines, std::size_t& requests,
                                         std::size_t& over_http2) {
  std::set<std::string> connections;
  for (const auto& line : lines) {
    if (line.find("/sprites/files/") == std::string::npos) continue;
    ++requests;
    if (line.find(" HTTP/2.0\"") != std::string::npos) ++over_http2;
    connections.insert(line.substr(line.rfind(' ') + 1));
  }
  return connections;
}

TEST(Http2, SpriteSyncOfFiveThousandFilesOpensAtMostFourConnections) {
  std::string error;
  auto stack = LocalStack::start(error, {"--sprites", "5000"});
  ASSERT_TRUE(stack) << error;
  if (!stack_speaks_tls(*stack)) GTEST_SKIP() << "the stack serves plain HTTP here (no private namespace for its authority)";
  Launcher launcher;
  const fs::path dir = fresh_dir("http2-sprites");
  const UpdateRun run = launcher.start_game_update(stack->info()["releases"]["live"]["manifestUrl"], dir);
  ASSERT_TRUE(run.ok) << run.error;
  std::size_t requests = 0;
  std::size_t over_http2 = 0;
  const auto connections = sprite_connections(access_log_lines(*stack), requests, over_http2);
  EXPECT_EQ(requests, 5000u);
  EXPECT_EQ(over_http2, requests);
  EXPECT_GE(connections.size(), 1u);
  EXPECT_LE(connections.size(), 4u) << connections.size() << " connections";
}

TEST(Http2, PlainHttp11CdnStillServesAWholeUpdate) {
  const auto& stack = shared_stack();
  // The manifest names its files on the main CDN; a copy naming them on the plain one.
  json manifest = stack_manifest(stack, "live");
  std::string text = manifest.dump();
  for (std::size_t at = 0; (at = text.find(stack.url("cdn"), at)) != std::string::npos;) {
    text.replace(at, stack.url("cdn").size(), stack.url("cdnPlain"));
  }
  const std::string published = publish_manifest(stack, "plain-http11", json::parse(text));
  const std::string url = stack.url("cdnPlain") + published.substr(stack.url("cdn").size());
  Launcher launcher;
  const fs::path dir = fresh_dir("plain-http11");
  const UpdateRun run = launcher.start_game_update(url, dir);
  ASSERT_TRUE(run.ok) << run.error;
  std::size_t served_plain = 0;
  for (const auto& line : access_log_lines(stack)) {
    if (line.find("/sprites/files/") != std::string::npos && line.find(" HTTP/1.1\"") != std::string::npos) ++served_plain;
  }
  EXPECT_GT(served_plain, 0u);
}

// The logged requests of `path` as (TLS session resumed, connection number).
std::vector<std::pair<bool, std::string>> requests_of(const LocalStack& stack, const std::string& path) {
  std::vector<std::pair<bool, std::string>> requests;
  for (const auto& line : access_log_lines(stack)) {
    if (line.find("\"GET " + path) == std::string::npos) continue;
    const auto last = line.rfind(' ');
    const auto before = line.rfind(' ', last - 1);
    requests.emplace_back(line.substr(before + 1, last - before - 1) == "r", line.substr(last + 1));
  }
  return requests;
}

// A request that asks for a larger receive buffer also runs on a pooled handle that already holds
// one (libcurl will not resize it then): the size is a hint, not a condition of the request.
TEST(Http2, RequestsAskingForAReceiveBufferRunOnReusedHandles) {
  const auto& stack = shared_stack();
  auto client = http::Client::create(http::ClientOptions{});
  ASSERT_TRUE(client) << client.error();
  http::Request request;
  request.url = stack.url("cdn") + "/live/manifest.json?buffer";
  request.receive_buffer_bytes = 256 << 10;
  ASSERT_TRUE((*client)->send_blocking(request));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::size_t asked = 0, answered = 0;
    auto next = [&]() -> std::optional<http::BatchRequest> {
      if (asked == 8) return std::nullopt;
      http::BatchRequest batch;
      batch.request = request;
      batch.tag = asked++;
      return batch;
    };
    auto done = [&](http::BatchRequest&, core::Result<http::ResponseHead, http::Error> outcome) {
      EXPECT_TRUE(outcome) << outcome.error().message;
      answered += outcome && outcome->status == 200;
      return true;
    };
    ASSERT_TRUE((*client)->stream_each_blocking(4, next, done));
    EXPECT_EQ(answered, 8u);
  }
}

TEST(Http2, SingleRequestsReuseTheConnectionAndAnotherConnectionResumesTheTlsSession) {
  const auto& stack = shared_stack();
  if (!stack_speaks_tls(stack)) GTEST_SKIP() << "the stack serves plain HTTP here (no private namespace for its authority)";
  auto client = http::Client::create(http::ClientOptions{});
  ASSERT_TRUE(client) << client.error();
  http::Request request;
  request.url = stack.url("cdn") + "/live/manifest.json?single";
  for (int i = 0; i < 5; ++i) {
    auto answer = (*client)->send_blocking(request);
    ASSERT_TRUE(answer && answer->head.status == 200) << (answer ? answer->head.status_line() : answer.error().message);
  }
  const auto sequential = requests_of(stack, "/live/manifest.json?single");
  ASSERT_EQ(sequential.size(), 5u);
  for (const auto& [resumed, connection] : sequential) EXPECT_EQ(connection, sequential.front().second);

  // A request made while another holds the pooled connection needs a second one: its handshake
  // resumes the session the first one got.
  http::Request slow;
  slow.url = stack.url("cdnSlow") + "/live/releases/1.0.0/" +
             stack_manifest(stack, "live")["releases"]["macos-arm64"]["file_name"].get<std::string>() + "?hold";
  std::thread holder([&] { (void)(*client)->send_blocking(slow); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  request.url = stack.url("cdn") + "/live/manifest.json?second";
  auto second = (*client)->send_blocking(request);
  holder.join();
  ASSERT_TRUE(second && second->head.status == 200);
  const auto during = requests_of(stack, "/live/manifest.json?second");
  ASSERT_EQ(during.size(), 1u);
  EXPECT_NE(during[0].second, sequential.front().second);
  EXPECT_TRUE(during[0].first) << "the second connection made a full handshake";
}

}  // namespace
}  // namespace patcher_it
