/*
 * Checks the values a sign-in request is built from: random secrets, the PKCE verifier and
 * challenge, and the authorization URL that carries them, plus the comparison of secret strings.
 * Encoded lengths and the URL text are compared exactly, because a provider has to read and
 * recompute them. The secrets are random, so those tests look at length, alphabet and distinctness
 * instead of fixed values.
 */
#include <gtest/gtest.h>

#include <set>

#include "auth/oidc/pkce.hpp"
#include "core/url/url.hpp"

namespace auth {
namespace {

// '=' is missing from the list, so padded text fails. An empty string passes, which is why callers
// check the length as well.
bool is_base64url_text(const std::string& text) {
  return text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
         std::string::npos;
}

TEST(Secrets, AreUnpaddedBase64urlOfTheRequestedLength) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string secret = generate_opaque_secret(32);
    // Unpadded base64url needs 4 characters per 3 bytes, rounded up: 32 bytes give 43, 1 byte
    // gives 2 and 300 bytes give 400.
    EXPECT_EQ(secret.size(), 43u);
    EXPECT_TRUE(is_base64url_text(secret)) << secret;
    seen.insert(secret);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(generate_opaque_secret(0), "");
  EXPECT_EQ(generate_opaque_secret(1).size(), 2u);
  EXPECT_EQ(generate_opaque_secret(300).size(), 400u);  // more than one getentropy piece
}

TEST(Pkce, ChallengeIsS256OfTheVerifier) {
  // The example of RFC 7636, appendix B.
  EXPECT_EQ(compute_pkce_challenge_s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  const PkcePair pair = generate_pkce_pair();
  EXPECT_EQ(pair.verifier.size(), 43u);
  // The challenge encodes a SHA-256 digest, which is 32 bytes and so 43 characters, whatever the
  // verifier's length.
  EXPECT_EQ(pair.challenge.size(), 43u);
  EXPECT_EQ(pair.challenge, compute_pkce_challenge_s256(pair.verifier));
  EXPECT_TRUE(is_base64url_text(pair.verifier));
  EXPECT_TRUE(is_base64url_text(pair.challenge));
}

TEST(AuthorizationUrl, CarriesTheTenParametersInOrder) {
  OidcAuthConfig config = OidcAuthConfig::defaults();
  // Both trailing slashes must go before "/auth" is appended, and the resource loses its spaces
  // and its slash, as the expected URL shows.
  config.issuer_url = "https://id.example.org//";
  config.api_resource = " https://api.example.org/ ";
  auto url = build_authorization_url(config, "http://127.0.0.1:53127/callback", "st-ate", "no_nce", "chal");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url,
            "https://id.example.org/auth?response_type=code&client_id=talvex-launcher"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A53127%2Fcallback"
            "&scope=openid+offline_access+profile+email+groups&prompt=consent"
            "&state=st-ate&nonce=no_nce&code_challenge=chal&code_challenge_method=S256"
            "&resource=https%3A%2F%2Fapi.example.org");
  auto parsed = core::url::parse(*url);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->pathname(), "/auth");
  // Parsing the query back shows that the escaping can be undone: index 2 is redirect_uri and
  // index 9 is resource, both in plain form again.
  const auto pairs = core::url::form_parse(*parsed->query);
  ASSERT_EQ(pairs.size(), 10u);
  EXPECT_EQ(pairs[2].second, "http://127.0.0.1:53127/callback");
  EXPECT_EQ(pairs[9].second, "https://api.example.org");
}

TEST(AuthorizationUrl, KeepsAnIssuerPathAndEncodesUnusualValues) {
  OidcAuthConfig config = OidcAuthConfig::defaults();
  config.issuer_url = "http://localhost:8080/idp/";
  // Unescaped, the '&' and '=' would split this into an extra parameter; as form text it becomes
  // a+b%26c%3Dd.
  config.client_id = "a b&c=d";
  auto url = build_authorization_url(config, "r", "s", "n", "c");
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->starts_with("http://localhost:8080/idp/auth?response_type=code&client_id=a+b%26c%3Dd&"))
      << *url;
}

TEST(AuthorizationUrl, UnparsableIssuerIsAConfigurationError) {
  OidcAuthConfig config = OidcAuthConfig::defaults();
  config.issuer_url = "not a url";
  auto url = build_authorization_url(config, "r", "s", "n", "c");
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().display(), "invalid_config: Invalid authorization URL: relative URL without a base");
}

TEST(ConstantTimeEquals, ComparesLengthAndEveryByte) {
  EXPECT_TRUE(constant_time_equals("", ""));
  EXPECT_TRUE(constant_time_equals("abc", "abc"));
  EXPECT_FALSE(constant_time_equals("abc", "abd"));
  EXPECT_FALSE(constant_time_equals("abc", "ab"));
  EXPECT_FALSE(constant_time_equals("", "a"));
  // The explicit length 3 keeps the bytes after the NUL. Built from the bare literals, both
  // strings would be "a" and compare equal.
  EXPECT_FALSE(constant_time_equals(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace
}  // namespace auth
