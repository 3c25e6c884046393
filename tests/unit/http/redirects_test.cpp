// Redirect control: returned as is, followed, or followed while a predicate accepts each hop.
#include <gtest/gtest.h>

#include "client_fixture.hpp"
#include "core/url/url.hpp"
#include "http/redirect.hpp"

namespace http_test {
namespace {

using http::ErrorKind;
using http::Redirects;
using http::Request;

// The target is itself a query value, so it is encoded; a raw & in it would end the url parameter
// early.
std::string redirect_to(const std::string& target, int code = 302) {
  return server().url("/redirect-to?code=" + std::to_string(code) + "&url=" + core::url::form_urlencode(target));
}

struct Streamed {
  int heads = 0;
  long head_status = 0;
  std::string body;
};

// Runs a streamed request with sinks that accept everything and record it in out. Because heads
// counts the calls, a test can tell whether the head of a redirect answer leaked through. The
// sinks hold out by reference, which is enough since the call blocks until the transfer is over.
core::Result<http::ResponseHead, http::Error> stream(http::Client& client, const Request& request, Streamed& out) {
  return client.stream_blocking(
      request,
      [&](const http::ResponseHead& head) -> core::Result<void, std::string> {
        ++out.heads;
        out.head_status = head.status;
        return {};
      },
      [&](std::string_view chunk) -> core::Result<void, std::string> {
        out.body.append(chunk);
        return {};
      });
}

TEST(HttpRedirects, NoneReturnsTheRedirectItself) {
  auto client = make_client();
  // The request leaves redirects at its default, which hands back the 302 with its own body and
  // the Location unresolved.
  auto response = client->send_blocking(get(server().url("/redirect/2")));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->head.status_line(), "302 Found");
  EXPECT_EQ(response->head.header("Location"), "/redirect/1");
  EXPECT_EQ(response->body, "moved");
}

TEST(HttpRedirects, FollowAndFollowIfReachTheFinalResponseOnly) {
  auto client = make_client();
  for (auto mode : {Redirects::Follow, Redirects::FollowIf}) {
    std::vector<std::string> asked;
    Request request = get(server().url("/redirect/3"));
    request.redirects = mode;
    // The predicate is set in both modes, so the empty list expected for Follow shows that it is
    // not consulted there.
    request.allow_redirect = [&](const std::string& next) -> core::Result<void, std::string> {
      asked.push_back(next);
      return {};
    };
    Streamed out;
    auto head = stream(*client, request, out);
    ASSERT_TRUE(head) << head.error().message;
    EXPECT_EQ(head->status_line(), "200 OK");
    EXPECT_EQ(head->effective_url, server().url("/redirect/0"));
    EXPECT_EQ(out.heads, 1);
    EXPECT_EQ(out.head_status, 200);
    EXPECT_EQ(out.body, "done");  // no "moved" from the redirect answers
    if (mode == Redirects::FollowIf) {
      // Starting at /redirect/3, the predicate is asked once per hop, in order, and not about the
      // starting URL. It gets absolute URLs even though this server sends a relative Location such
      // as /redirect/1.
      EXPECT_EQ(asked, (std::vector<std::string>{server().url("/redirect/2"), server().url("/redirect/1"),
                                                 server().url("/redirect/0")}));
    } else {
      EXPECT_TRUE(asked.empty());
    }
  }
}

TEST(HttpRedirects, HopLimitOfTen) {
  auto client = make_client();
  for (auto mode : {Redirects::Follow, Redirects::FollowIf}) {
    // /redirect/N needs N hops to reach the final answer, so 10 is the last value that works and
    // 11 the first that fails. Both modes have to stop at the same limit with the same error kind
    // and text.
    Request ten = get(server().url("/redirect/10"));
    ten.redirects = mode;
    ten.allow_redirect = [](const std::string&) -> core::Result<void, std::string> { return {}; };
    auto ok = client->send_blocking(ten);
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->body, "done");

    // The copy keeps the mode and the accepting predicate, so only the extra hop can make it fail.
    Request eleven = ten;
    eleven.url = server().url("/redirect/11");
    auto too_many = client->send_blocking(eleven);
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().kind, ErrorKind::Transport);
    EXPECT_EQ(too_many.error().message, "Maximum (10) redirects followed");
  }
}

TEST(HttpRedirects, FollowIfRefusesAHopToAnotherPort) {
  auto client = make_client();
  // The closing slash ends the port number. Without it, port 5000 would also accept a URL on port
  // 50001, because the check compares prefixes.
  const std::string own = TestServer::base(server().port()) + "/";
  auto same_port_only = [own](const std::string& next) -> core::Result<void, std::string> {
    if (next.starts_with(own)) return {};
    return core::fail("redirect to " + next + " is not allowed");
  };

  Request refused = get(redirect_to(server().other_url("/bytes/5")));
  refused.redirects = Redirects::FollowIf;
  refused.allow_redirect = same_port_only;
  Streamed out;
  auto head = stream(*client, refused, out);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().kind, ErrorKind::RedirectRefused);
  // The predicate's own text comes back unchanged as the error message, so callers can show the
  // reason they gave.
  EXPECT_EQ(head.error().message, "redirect to " + server().other_url("/bytes/5") + " is not allowed");
  // The refused hop leaves nothing behind: neither the head nor the body of the 302 answer reaches
  // the sinks.
  EXPECT_EQ(out.heads, 0);
  EXPECT_EQ(out.body, "");

  // A relative Location is resolved against the answering URL before the check.
  Request allowed = get(redirect_to("/bytes/5"));
  allowed.redirects = Redirects::FollowIf;
  allowed.allow_redirect = same_port_only;
  auto response = client->send_blocking(allowed);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->body, pattern_bytes(5));

  // FollowIf without a predicate is rejected as an invalid request rather than treated as accept
  // or refuse.
  Request missing_check = allowed;
  missing_check.allow_redirect = nullptr;
  auto invalid = client->send_blocking(missing_check);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind, ErrorKind::InvalidRequest);
}

TEST(HttpRedirects, MethodAfterRedirect) {
  auto client = make_client();
  struct Case {
    int code;
    std::string method;
    std::string body;
  };
  // 301, 302 and 303 turn the POST into a GET and drop the body, while 307 and 308 repeat the
  // method and send "a=1" again. FollowIf must give the same results as Follow.
  const std::vector<Case> cases = {
      {303, "GET", ""}, {302, "GET", ""}, {301, "GET", ""}, {307, "POST", "a=1"}, {308, "POST", "a=1"}};
  for (auto mode : {Redirects::Follow, Redirects::FollowIf}) {
    for (const auto& c : cases) {
      Request request = get(redirect_to("/echo", c.code));
      request.method = "POST";
      request.body = "a=1";
      request.redirects = mode;
      request.allow_redirect = [](const std::string&) -> core::Result<void, std::string> { return {}; };
      auto response = client->send_blocking(request);
      ASSERT_TRUE(response) << response.error().message;
      const auto echoed = core::Json::parse(response->body);
      EXPECT_EQ(echoed["method"], c.method) << c.code;
      EXPECT_EQ(echoed["body"], c.body) << c.code;
    }
  }
}

TEST(HttpRedirects, AuthorizationStaysWithItsOrigin) {
  auto client = make_client();
  for (auto mode : {Redirects::Follow, Redirects::FollowIf}) {
    for (bool other_origin : {false, true}) {
      const std::string target = other_origin ? server().other_url("/echo") : "/echo";
      Request request = get(redirect_to(target));
      request.redirects = mode;
      request.allow_redirect = [](const std::string&) -> core::Result<void, std::string> { return {}; };
      request.headers = {{"Authorization", "Bearer secret"}, {"X-Kept", "yes"}};
      auto response = client->send_blocking(request);
      ASSERT_TRUE(response) << response.error().message;
      const auto echoed = core::Json::parse(response->body);
      bool has_authorization = false;
      bool has_kept = false;
      for (const auto& pair : echoed["headers"]) {
        // The flags accumulate over all pairs, so the position of a header in the echo does not
        // matter. X-Kept shows that only the credential is dropped at a foreign origin, not the
        // whole header list.
        has_authorization |= pair[0] == "Authorization";
        has_kept |= pair[0] == "X-Kept";
      }
      EXPECT_EQ(has_authorization, !other_origin) << static_cast<int>(mode) << " " << other_origin;
      EXPECT_TRUE(has_kept);
    }
  }
}

TEST(HttpRedirects, HttpsStartsFollowHttpsOnly) {
  struct Case {
    const char* url;
    bool https;
  };
  const Case cases[] = {{"https://cdn.example/x", true}, {"HTTPS://cdn.example/x", true}, {"http://cdn.example/x", false},
                        {"httpsx://cdn.example", false}, {"ftp://cdn.example", false}, {"https", false}};
  for (const auto& c : cases) EXPECT_EQ(http::detail::is_https_url(c.url), c.https) << c.url;

  // The hop check of an https start; the loopback server has no TLS, so it is asked directly.
  http::detail::TransferPlan plan;
  plan.url = "https://cdn.example/a";
  plan.method = "GET";
  plan.https_only_redirects = true;
  Request follow;
  follow.redirects = Redirects::Follow;
  auto refused = http::detail::follow_redirect(plan, follow, 0, 302, "http://cdn.example/x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::RedirectRefused);
  EXPECT_EQ(refused.error().message, http::insecure_redirect_text("http://cdn.example/x"));
  EXPECT_EQ(plan.url, "https://cdn.example/a");
  ASSERT_TRUE(http::detail::follow_redirect(plan, follow, 0, 302, "https://cdn.example/x"));
  EXPECT_EQ(plan.url, "https://cdn.example/x");

  // From http, an http hop is followed.
  Request from_http = get(redirect_to(server().other_url("/bytes/5")));
  from_http.redirects = Redirects::Follow;
  auto followed = make_client()->send_blocking(from_http);
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(followed->body, pattern_bytes(5));
}

// What the test server was asked since the last look: [listener, method, path] each.
std::vector<std::vector<std::string>> asked(http::Client& client) {
  auto response = client.send_blocking(get(server().url("/asked")));
  if (!response) throw std::runtime_error(response.error().message);
  std::vector<std::vector<std::string>> out;
  for (const auto& entry : core::Json::parse(response->body)) {
    out.push_back({entry[0].get<std::string>(), entry[1].get<std::string>(), entry[2].get<std::string>()});
  }
  return out;
}

// A backslash before '@' ends the authority for the URL parser; a request must go where the parser
// says, never to the host after the '@' (the decoy listener on 127.0.0.2).
TEST(HttpRedirects, EveryHopGoesWhereTheParserSays) {
  auto client = make_client();
  const std::string p = std::to_string(server().port());
  struct Case {
    std::string target;
    std::string path;  // what the loopback listener is asked
    std::string next;  // the hop the redirect check sees
  };
  const std::vector<Case> cases = {
      {"http://localhost:" + p + "\\@127.0.0.2:" + p + "/hop", "/@127.0.0.2:" + p + "/hop",
       "http://localhost:" + p + "/@127.0.0.2:" + p + "/hop"},
      // The server reads a leading "//" of a path as "/".
      {"http://localhost:" + p + "\\\\@127.0.0.2:" + p + "/hop", "/@127.0.0.2:" + p + "/hop",
       "http://localhost:" + p + "//@127.0.0.2:" + p + "/hop"},
      {"http://[::1]:" + p + "\\@127.0.0.2:" + p + "/hop", "/@127.0.0.2:" + p + "/hop",
       "http://[::1]:" + p + "/@127.0.0.2:" + p + "/hop"},
      {"http://127.0.0.1:" + p + "/a b#frag", "/a%20b", "http://127.0.0.1:" + p + "/a%20b"},
  };
  enum class Way { Direct, Follow, FollowIf, Batch };
  for (const auto& c : cases) {
    for (Way way : {Way::Direct, Way::Follow, Way::FollowIf, Way::Batch}) {
      (void)asked(*client);
      std::vector<std::string> checked;
      Request request = get(way == Way::Direct ? c.target : redirect_to(c.target));
      request.redirects = way == Way::FollowIf ? Redirects::FollowIf
                          : way == Way::Direct ? Redirects::None
                                               : Redirects::Follow;
      request.allow_redirect = [&](const std::string& next) -> core::Result<void, std::string> {
        checked.push_back(next);
        return {};
      };
      std::optional<long> status;
      if (way == Way::Batch) {
        bool given = false;
        auto next = [&]() -> std::optional<http::BatchRequest> {
          if (std::exchange(given, true)) return std::nullopt;
          return http::BatchRequest{request, {}, {}, 0};
        };
        auto done = [&](http::BatchRequest&, core::Result<http::ResponseHead, http::Error> outcome) {
          if (outcome) status = outcome->status;
          return true;
        };
        ASSERT_TRUE(client->stream_each_blocking(1, next, done));
      } else if (auto response = client->send_blocking(request)) {
        status = response->head.status;
      }
      const std::string label = c.target + " way " + std::to_string(static_cast<int>(way));
      EXPECT_EQ(status, 404) << label;  // the test server has no such route
      const auto seen = asked(*client);
      ASSERT_FALSE(seen.empty()) << label;
      EXPECT_EQ(seen.back(), (std::vector<std::string>{"loopback", "GET", c.path})) << label;
      for (const auto& entry : seen) EXPECT_EQ(entry[0], "loopback") << label << " " << entry[2];
      if (way == Way::FollowIf) {
        EXPECT_EQ(checked, std::vector<std::string>{c.next}) << label;
      }
    }
  }
}

}  // namespace
}  // namespace http_test
