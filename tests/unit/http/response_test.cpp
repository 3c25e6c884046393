// Responses as the client reports them: status and reason phrase, lengths, charsets, headers sent,
// bodies buffered and streamed.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "client_fixture.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "core/url/url.hpp"

namespace http_test {
namespace {

using http::Request;

TEST(HttpResponse, StatusCodeAndReasonPhrase) {
  auto client = make_client();
  struct Case {
    std::string path;
    long status;
    std::string status_line;
    bool success;
  };
  // success() holds for the 2xx codes here, including the unusual 299, and not for the 302. The
  // /reason cases use phrases that no standard table contains, so the text has to come from the
  // status line itself.
  const std::vector<Case> cases = {
      {"/status/200", 200, "200 OK", true},
      {"/status/204", 204, "204 No Content", true},
      {"/status/404", 404, "404 Not Found", false},
      {"/status/500", 500, "500 Internal Server Error", false},
      {"/reason?code=299&text=Fine+thanks", 299, "299 Fine thanks", true},
      {"/reason?code=302&text=Somewhere+Else", 302, "302 Somewhere Else", false},
  };
  for (const auto& c : cases) {
    auto response = client->send_blocking(get(server().url(c.path)));
    ASSERT_TRUE(response) << c.path << ": " << response.error().message;
    EXPECT_EQ(response->head.status, c.status) << c.path;
    EXPECT_EQ(response->head.status_line(), c.status_line) << c.path;
    EXPECT_EQ(response->head.success(), c.success) << c.path;
  }
  // An HTTP error status is not a failed transfer: the result holds a response, and its body stays
  // readable.
  auto not_found = client->send_blocking(get(server().url("/status/404")));
  ASSERT_TRUE(not_found);
  EXPECT_EQ(not_found->body, "status 404");
}

TEST(HttpResponse, ExactContentLengthOnlyWhenStated) {
  auto client = make_client();
  // A stated length of 0 is a value and differs from no length. The largest size exceeds one
  // libcurl write of at most 16384 bytes, so the buffered body has to be joined from several
  // pieces.
  for (std::size_t size : {0u, 1u, 123457u}) {
    auto response = client->send_blocking(get(server().url("/bytes/" + std::to_string(size))));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->head.content_length, size);
    EXPECT_EQ(response->body, pattern_bytes(size));
  }
  // A chunked answer states no total, so the length stays empty even though the complete body is
  // known by the end.
  auto chunked = client->send_blocking(get(server().url("/chunked?n=3")));
  ASSERT_TRUE(chunked) << chunked.error().message;
  EXPECT_FALSE(chunked->head.content_length);
  EXPECT_EQ(chunked->body, "chunk-0\nchunk-1\nchunk-2\n");
}

TEST(HttpResponse, ContentTypeAndCharset) {
  auto client = make_client();
  struct Case {
    std::string content_type;
    std::optional<std::string> charset;
  };
  const std::vector<Case> cases = {
      {"application/json; charset=UTF-8", "utf-8"},
      {"text/plain;charset=\"Windows-1252\"", "windows-1252"},
      {"application/json", std::nullopt},
  };
  for (const auto& c : cases) {
    Request request = get(server().url("/type?ct=" + core::url::form_urlencode(c.content_type)));
    auto response = client->send_blocking(request);
    ASSERT_TRUE(response) << response.error().message;
    // The content type is kept exactly as sent, with case and quotes; only the charset taken from
    // it is normalized, as from UTF-8 to utf-8.
    EXPECT_EQ(response->head.content_type, c.content_type);
    EXPECT_EQ(response->head.charset, c.charset) << c.content_type;
  }
}

// Sends the request to /echo and returns what the server received as JSON. The URL is overwritten,
// so callers leave it unset, and the by-value parameter keeps their request unchanged. Failures
// are thrown because ASSERT macros cannot be used in a function that returns a value; GoogleTest
// reports the exception as a test failure.
core::Json echo(http::Client& client, Request request) {
  request.url = server().url("/echo");
  auto response = client.send_blocking(request);
  if (!response) throw std::runtime_error(response.error().message);
  return core::Json::parse(response->body);
}

// Finds a header in the echo without regard to case and returns empty if it was not sent. A second
// match throws, so a default header sent next to its override fails the test instead of hiding
// behind the first match.
std::optional<std::string> sent_header(const core::Json& echoed, std::string_view name) {
  std::optional<std::string> found;
  for (const auto& pair : echoed["headers"]) {
    if (core::iequals_ascii(pair[0].get<std::string>(), name)) {
      if (found) throw std::runtime_error("header sent twice: " + std::string(name));
      found = pair[1].get<std::string>();
    }
  }
  return found;
}

TEST(HttpRequest, UserAgentAndDefaultHeadersWithPerRequestOverride) {
  http::ClientOptions options;
  options.user_agent = "Talvex-Launcher/0.16.5";
  options.default_headers = {{"X-Default", "one"}, {"Accept", "text/plain"}};
  auto client = make_client(options);

  Request request;
  // The lowercase "accept" has to replace the default "Accept", so names are compared without case
  // when the two lists are merged.
  request.headers = {{"accept", "application/json"}, {"X-Extra", "two"}};
  const auto echoed = echo(*client, request);
  EXPECT_EQ(echoed["method"], "GET");
  EXPECT_EQ(sent_header(echoed, "User-Agent"), "Talvex-Launcher/0.16.5");
  EXPECT_EQ(sent_header(echoed, "X-Default"), "one");
  EXPECT_EQ(sent_header(echoed, "Accept"), "application/json");
  EXPECT_EQ(sent_header(echoed, "X-Extra"), "two");

  // The same client sends again without headers: the override lasted for one request and the
  // default is back.
  const auto plain = echo(*client, Request{});
  EXPECT_EQ(sent_header(plain, "Accept"), "text/plain");
  EXPECT_FALSE(sent_header(plain, "X-Extra"));
}

TEST(HttpRequest, PostsFormBody) {
  auto client = make_client();
  Request request;
  request.method = "POST";
  request.body = core::url::form_serialize({{"grant_type", "refresh_token"}, {"note", "a b&c=d/é"}});
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  const auto echoed = echo(*client, request);
  EXPECT_EQ(echoed["method"], "POST");
  EXPECT_EQ(echoed["body"], "grant_type=refresh_token&note=a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(sent_header(echoed, "Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(sent_header(echoed, "Content-Length"), std::to_string(request.body->size()));
}

TEST(HttpRequest, InterimContinueIsNotTheFinalStatus) {
  auto client = make_client();
  Request request;
  request.method = "POST";
  request.body = std::string(100, 'x');
  // The Expect header asks for an interim 100 answer before the body is sent. The status reported
  // has to come from the final head that follows it.
  request.headers = {{"Expect", "100-continue"}};
  request.url = server().url("/status/201");
  auto response = client->send_blocking(request);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->head.status_line(), "201 Created");
}

TEST(HttpRequest, OtherMethodsAndHead) {
  auto client = make_client();
  Request put;
  put.method = "PUT";
  put.body = "payload";
  const auto echoed = echo(*client, put);
  EXPECT_EQ(echoed["method"], "PUT");
  EXPECT_EQ(echoed["body"], "payload");

  // A HEAD answer states the length a GET would have but carries no body, so the transfer must
  // finish without waiting for those 300 bytes.
  Request head = get(server().url("/bytes/300"));
  head.method = "HEAD";
  auto response = client->send_blocking(head);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->head.content_length, 300u);
  EXPECT_EQ(response->body, "");
}

TEST(HttpStream, ChunkedBodyArrivesInOrderAfterTheHead) {
  auto client = make_client();
  // Both sinks append to one list, which makes their relative order visible: the head has to be
  // the first entry.
  std::vector<std::string> events;
  auto head = client->stream_blocking(
      get(server().url("/chunked?n=6&delay=20")),
      [&](const http::ResponseHead& h) -> core::Result<void, std::string> {
        events.push_back("head " + h.status_line());
        return {};
      },
      [&](std::string_view chunk) -> core::Result<void, std::string> {
        events.emplace_back(chunk);
        return {};
      });
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head->status, 200);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front(), "head 200 OK");
  std::string joined;
  // The network may merge or split pieces, so the joined text is compared and not the single
  // events.
  for (std::size_t i = 1; i < events.size(); ++i) joined += events[i];
  EXPECT_EQ(joined, "chunk-0\nchunk-1\nchunk-2\nchunk-3\nchunk-4\nchunk-5\n");
  // With 20 ms between the pieces each arrives on its own, so the sink really saw a stream.
  EXPECT_GE(events.size(), 4u);
}

TEST(HttpStream, LargeBodyInBoundedChunks) {
  auto client = make_client();
  // This is 25165831 bytes. The 7 extra bytes keep the size from being a multiple of 16384, so the
  // body cannot divide evenly into full libcurl writes.
  constexpr std::size_t kSize = 24 * 1024 * 1024 + 7;
  core::Sha256 digest;
  std::size_t total = 0;
  std::size_t largest = 0;
  int heads = 0;
  auto head = client->stream_blocking(
      get(server().url("/bytes/" + std::to_string(kSize))),
      [&](const http::ResponseHead& h) -> core::Result<void, std::string> {
        ++heads;
        EXPECT_EQ(h.content_length, kSize);
        return {};
      },
      [&](std::string_view chunk) -> core::Result<void, std::string> {
        // The digest is updated per chunk, so the streamed body is checked without being
        // collected, and chunk is used only during the call.
        digest.update(chunk);
        total += chunk.size();
        largest = std::max(largest, chunk.size());
        return {};
      });
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(total, kSize);
  // Bounded chunks show that the body is passed on as it arrives and not gathered first.
  EXPECT_LE(largest, static_cast<std::size_t>(CURL_MAX_WRITE_SIZE));
  EXPECT_EQ(digest.finish_hex(), core::sha256_hex(pattern_bytes(kSize)));
}

TEST(HttpStream, EmptyBodyStillDeliversTheHead) {
  auto client = make_client();
  int heads = 0;
  int chunks = 0;
  // With no body there is no first chunk to trigger the head sink, so the end of the transfer has
  // to deliver the head, exactly once and without an empty chunk.
  auto head = client->stream_blocking(
      get(server().url("/status/204")),
      [&](const http::ResponseHead&) -> core::Result<void, std::string> {
        ++heads;
        return {};
      },
      [&](std::string_view) -> core::Result<void, std::string> {
        ++chunks;
        return {};
      });
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(chunks, 0);
}

}  // namespace
}  // namespace http_test
