// The content proxy's URL rules and timeout clamp.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "commands/content_proxy.hpp"
#include "talvex/build_settings.hpp"

namespace {

namespace proxy = commands::content_proxy;
using std::chrono::milliseconds;

// The hosts in the tables are built from these two settings, so the cases stay valid when the
// configured domains change.
const std::string kProduct(talvex::settings::kCmsProductDomain);
const std::string kCompany(talvex::settings::kCmsCompanyDomain);

// Builds the expected refusal text. The scheme is part of it because the same host can be allowed
// with https and refused with http.
std::string not_allowed(const std::string& host, const std::string& scheme) {
  return "CMS URL host '" + host + "' with scheme '" + scheme + "' is not allowed";
}

TEST(ContentProxyUrl, AcceptsLoopbackAndTheAllowedDomains) {
  // Plain http is accepted for loopback hosts only; the two domains and their subdomains need
  // https. The returned href is normalised: surrounding whitespace is dropped, scheme and host are
  // lower-cased, and [0:0::1] becomes [::1], while the path keeps its case, as "/N" shows.
  const struct {
    std::string input;
    std::string href;
  } cases[] = {
      {"https://" + kCompany + "/news", "https://" + kCompany + "/news"},
      {"https://cms." + kCompany + "/api/news?locale=en#top", "https://cms." + kCompany + "/api/news?locale=en#top"},
      {"https://a.b." + kProduct + ":8443/x", "https://a.b." + kProduct + ":8443/x"},
      {"HTTPS://CMS." + kCompany + "/N", "https://cms." + kCompany + "/N"},
      {"http://localhost/x", "http://localhost/x"},
      {"http://LocalHost:8080/x", "http://localhost:8080/x"},
      {"http://127.0.0.1:1/news", "http://127.0.0.1:1/news"},
      {"http://[::1]:9000/", "http://[::1]:9000/"},
      {"http://[0:0::1]/", "http://[::1]/"},
      {"https://localhost/x", "https://localhost/x"},
      {"  \thttp://localhost:8080/news \n ", "http://localhost:8080/news"},
  };
  for (const auto& c : cases) {
    const auto url = proxy::validate_cms_url(c.input);
    // The message after the assertion is evaluated only on failure, so error() is not called on a
    // success.
    ASSERT_TRUE(url.ok()) << c.input << ": " << url.error();
    EXPECT_EQ(url->href(), c.href);
  }
}

TEST(ContentProxyUrl, RefusesEverythingElseWithItsMessage) {
  const struct {
    std::string input;
    std::string error;
  } cases[] = {
      {"ftp://localhost/x", not_allowed("localhost", "ftp")},
      {"ws://127.0.0.1/x", not_allowed("127.0.0.1", "ws")},
      {"http://" + kCompany + "/news", not_allowed(kCompany, "http")},
      {"https://evil" + kProduct + "/", not_allowed("evil" + kProduct, "https")},
      {"https://" + kProduct + ".evil.example/", not_allowed(kProduct + ".evil.example", "https")},
      {"http://example.org/x", not_allowed("example.org", "http")},
      {"http://127.0.0.2/", not_allowed("127.0.0.2", "http")},
      {"http://0.0.0.0/", not_allowed("0.0.0.0", "http")},
      {"http://app.localhost/", not_allowed("app.localhost", "http")},
      {"http://localhost./", not_allowed("localhost.", "http")},
      {"http://[::2]/", not_allowed("[::2]", "http")},
      {"http://user@localhost/", "CMS URL must not contain embedded userinfo credentials"},
      {"http://:secret@localhost/", "CMS URL must not contain embedded userinfo credentials"},
      {"https://user:pw@evil.example/", "CMS URL must not contain embedded userinfo credentials"},
      {"file:///etc/passwd", "CMS URL must include a host"},
      {"mailto:news@" + kCompany, "CMS URL must include a host"},
      {"", "Invalid CMS URL: relative URL without a base"},
      {"localhost/news", "Invalid CMS URL: relative URL without a base"},
      {"http://localhost:99999/", "Invalid CMS URL: invalid port number"},
      {"http://[::1/", "Invalid CMS URL: invalid IPv6 address"},
  };
  for (const auto& c : cases) {
    const auto url = proxy::validate_cms_url(c.input);
    ASSERT_FALSE(url.ok()) << c.input << " accepted as " << url->href();
    EXPECT_EQ(url.error(), c.error) << c.input;
  }
}

TEST(ContentProxyHosts, LoopbackIsExactlyFourSpellings) {
  for (const char* host : {"localhost", "127.0.0.1", "::1", "[::1]"}) EXPECT_TRUE(proxy::is_loopback_host(host)) << host;
  for (const char* host : {"", "127.0.0.2", "0.0.0.0", "localhost.", "a.localhost", "[::2]", "::"}) {
    EXPECT_FALSE(proxy::is_loopback_host(host)) << host;
  }
}

// A host matches if it equals a domain or ends with a dot followed by it. Without the dot, "x" put
// directly before the domain would pass as well.
TEST(ContentProxyHosts, RemoteHostsNeedADotBoundary) {
  // substr(1) cuts off the first letter, giving a host that is a suffix of the domain, the reverse
  // of what is allowed. localhost is refused here because loopback has its own check.
  const struct {
    std::string host;
    bool allowed;
  } cases[] = {
      {kProduct, true},
      {kCompany, true},
      {"cms." + kCompany, true},
      {"a.b.c." + kProduct, true},
      {"x" + kProduct, false},
      {kProduct + ".example", false},
      {kCompany.substr(1), false},
      {"", false},
      {"localhost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(proxy::is_allowed_cms_remote_host(c.host), c.allowed) << c.host;
}

TEST(ContentProxyTimeout, ClampsToTheBounds) {
  // No value means the default of 3500 ms, but 0 is a real value and is raised to 500, so it does
  // not switch the timeout off. The largest 64-bit value must be limited before it becomes a
  // signed duration; converted first, it would turn into -1 and end up at the lower bound.
  const struct {
    std::optional<std::uint64_t> given;
    milliseconds effective;
  } cases[] = {
      {std::nullopt, milliseconds(3500)},
      {0, milliseconds(500)},
      {100, milliseconds(500)},
      {500, milliseconds(500)},
      {501, milliseconds(501)},
      {15000, milliseconds(15000)},
      {16000, milliseconds(15000)},
      {std::numeric_limits<std::uint64_t>::max(), milliseconds(15000)},
  };
  for (const auto& c : cases) EXPECT_EQ(proxy::effective_timeout(c.given), c.effective);
}

}  // namespace
