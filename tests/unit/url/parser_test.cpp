// Cases the conformance data leaves out: the error texts, the masked IDNA checks, invalid UTF-8
// input and the empty-versus-absent query and fragment.
#include <gtest/gtest.h>

#include <string>

#include "core/url/url.hpp"

namespace {

using core::url::parse;

// Folds success and failure into one string so that a table can list either. The "error: " prefix
// keeps the two apart.
std::string outcome(const std::string& input) {
  const auto url = parse(input);
  return url ? url->href() : "error: " + std::string(core::url::describe(url.error()));
}

// Several inputs sit just past a limit: port 65536 is one above the 16-bit maximum, and
// 0x100000000 is one above the largest 32-bit address. In "a%25b" the host is decoded first, and
// the resulting percent sign is what gets refused. The sc scheme is not a special one, so its bad
// character is reported as a host error, not a domain error.
TEST(UrlParser, ReportsEachKindOfFailureWithItsText) {
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"example.org", "error: relative URL without a base"},
      {"http://a:65536/", "error: invalid port number"},
      {"http://a:8o/", "error: invalid port number"},
      {"http://a b/", "error: invalid domain character"},
      {"http://a%25b/", "error: invalid domain character"},
      {"sc://a<b/", "error: invalid host character"},
      {"http://[::1/", "error: invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "error: invalid IPv6 address"},
      {"http://1.2.3.256/", "error: invalid IPv4 address"},
      {"http://0x100000000/", "error: invalid IPv4 address"},
      {"http://", "error: empty host"},
      {"http://user@/", "error: empty host"},
      {"http://xn--a/", "error: invalid international domain name"},
      {"http://a\xE2\x80\x8D" "b/", "error: invalid international domain name"},  // joiner without context
      {"http://\xD7\x90" "a/", "error: invalid international domain name"},        // mixed-direction label
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.input), c.expected) << c.input;
  }
}

// Covers hyphens in the third and fourth place, hyphens at either end of a label, overlong labels
// and empty labels. All of them are kept, while ASCII letters are still lowercased and non-ASCII
// labels become Punycode.
TEST(UrlParser, AcceptsWhatTheHyphenAndLengthChecksWouldRefuse) {
  // DNS allows 63 bytes in a label, so 70 is over the limit even before the encoding adds to it.
  const std::string long_label(70, 'a');
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"https://ab--\xC3\xA9.example/", "https://xn--ab---epa.example/"},
      {"https://-\xC3\xA9-.example/", "https://xn-----bja.example/"},
      {"https://" + long_label + "\xC3\xA9.example/", "https://xn--" + long_label + "-9eg.example/"},
      {"https://\xF0\x9F\x92\xA9.example/", "https://xn--ls8h.example/"},
      {"https://XN--LS8H.Example/", "https://xn--ls8h.example/"},
      {"http://-a-.b--c.example/", "http://-a-.b--c.example/"},
      {"http://a..b./", "http://a..b./"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.input), c.expected) << c.input;
  }
}

// The lone \xFF and the sequences cut short in the query and the fragment each become a single
// U+FFFD, percent-encoded as %EF%BF%BD.
TEST(UrlParser, ReplacesInvalidUtf8InTheInput) {
  EXPECT_EQ(outcome("http://example.org/\xFF?\xC3#\xE2\x82"),
            "http://example.org/%EF%BF%BD?%EF%BF%BD#%EF%BF%BD");
}

TEST(UrlParser, TellsAnEmptyQueryOrFragmentFromNone) {
  const struct {
    std::string input;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
  } cases[] = {
      {"https://example.org/", std::nullopt, std::nullopt},
      {"https://example.org/?", "", std::nullopt},
      {"https://example.org/#", std::nullopt, ""},
      {"https://example.org/?#", "", ""},
      {"https://example.org/?a=1#top", "a=1", "top"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = parse(c.input);
    ASSERT_TRUE(url.ok());
    // Comparing optionals tells nullopt from an empty string, which a comparison with value_or("")
    // would not.
    EXPECT_EQ(url->query, c.query);
    EXPECT_EQ(url->fragment, c.fragment);
    // The bare "?" and "#" have to survive in the href, otherwise reparsing it would turn an empty
    // part into an absent one.
    EXPECT_EQ(url->href(), c.input);
  }
}

TEST(UrlParser, KeepsASpaceBeforeTheQueryOfAnOpaquePathWhenReparsed) {
  const auto url = parse("sc:a ?b");
  ASSERT_TRUE(url.ok());
  // Only the space right before the "?" is encoded. Inside the path, as in "sc:a b" below, a space
  // stays raw.
  EXPECT_EQ(url->href(), "sc:a%20?b");
  EXPECT_EQ(outcome(url->href()), url->href());
  EXPECT_EQ(outcome("sc:a b"), "sc:a b");
}

// The input needs normalising in several places: the scheme is lowercased, 0:0::1 shortens to ::1,
// and in /a/./b/../c the dot segment vanishes and the double dot removes b, leaving /a/c. The user
// info keeps its case and its %20.
TEST(UrlParser, ExposesTheComponentsOfAnAuthorityUrl) {
  const auto url = parse("HTTPS://User:Pa%20ss@[0:0::1]:8443/a/./b/../c?x=1#f");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "User");
  EXPECT_EQ(url->password, "Pa%20ss");
  EXPECT_EQ(url->host, "[::1]");
  // The port is kept because it differs from 443, the default for https.
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->pathname(), "/a/c");
  EXPECT_EQ(url->origin(), "https://[::1]:8443");
  EXPECT_EQ(url->href(), "https://User:Pa%20ss@[::1]:8443/a/c?x=1#f");

  const auto no_host = parse("mailto:someone@example.org");
  ASSERT_TRUE(no_host.ok());
  EXPECT_FALSE(no_host->host.has_value());
  EXPECT_TRUE(no_host->has_opaque_path);
  // The text "null" is how an opaque origin is serialised, not a missing value.
  EXPECT_EQ(no_host->origin(), "null");
}

}  // namespace
