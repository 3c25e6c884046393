/*
 * Pins down how configured addresses and realms are cleaned and refused, and the texts that errors
 * show. Most tests are tables that pair an input with either its normalised form or the full error
 * text. Rows with several faults fix the order of the checks, since just the first failure is
 * reported. The override test then applies the issuer and API rules together, and the defaults are
 * held to the same URL rule as user input.
 */
#include <gtest/gtest.h>

#include "auth/oidc/config.hpp"

namespace auth {
namespace {

// Also used for realms: input is the raw text and expected the cleaned value or the error.
struct UrlCase {
  const char* input;
  const char* expected;  // normalised URL, or the full display text of the error
};

// Gives the value itself on success, so a row checks the normalised text and not merely that it
// was accepted.
std::string outcome(const AuthResult<std::string>& result) {
  return result ? *result : result.error().display();
}

TEST(ValidateServiceUrl, AcceptsNormalisesOrRejectsWithTheFirstFailingRule) {
  const UrlCase cases[] = {
      {"http://localhost:8080/idp", "http://localhost:8080/idp"},
      {"http://127.0.0.2", "invalid_config: OIDC issuer URL must use https (or http only for loopback), got 'http'"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"http://LOCALHOST", "http://localhost"},
      {"http://0.0.0.0", "invalid_config: OIDC issuer URL must use https (or http only for loopback), got 'http'"},
      {"http://app.localhost", "invalid_config: OIDC issuer URL must use https (or http only for loopback), got 'http'"},
      {"https://user@example.org", "invalid_config: OIDC issuer URL must not contain embedded userinfo credentials"},
      {"https://:secret@example.org", "invalid_config: OIDC issuer URL must not contain embedded userinfo credentials"},
      {"https://example.org/?", "invalid_config: OIDC issuer URL must not contain query parameters or fragments"},
      {"https://example.org/#", "invalid_config: OIDC issuer URL must not contain query parameters or fragments"},
      {"https://example.org/?a=1", "invalid_config: OIDC issuer URL must not contain query parameters or fragments"},
      {"ftp://example.org", "invalid_config: OIDC issuer URL must use https (or http only for loopback), got 'ftp'"},
      {"example.org", "invalid_config: Invalid OIDC issuer URL: relative URL without a base"},
      {"https://exa mple.org", "invalid_config: Invalid OIDC issuer URL: invalid domain character"},
      {"https://example.org:99999", "invalid_config: Invalid OIDC issuer URL: invalid port number"},
      {"mailto:someone@example.org", "invalid_config: OIDC issuer URL must include a host"},
      {"file:///etc/passwd", "invalid_config: OIDC issuer URL must include a host"},
      {"  https://example.org///  ", "https://example.org"},
      {"HTTPS://Example.org:443/base/", "https://example.org/base"},
      {"https://example.org/a/./b/../c", "https://example.org/a/c"},
      // Credentials are checked before the scheme, the scheme before the query.
      {"ftp://user@example.org/?q", "invalid_config: OIDC issuer URL must not contain embedded userinfo credentials"},
      {"ftp://example.org/?q", "invalid_config: OIDC issuer URL must use https (or http only for loopback), got 'ftp'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(validate_service_url(c.input, "OIDC issuer")), c.expected) << c.input;
  }
}

TEST(NormalizeApiBaseUrl, CutsOneRealmSuffixAndUsesTheApiLabel) {
  // One suffix is cut and no more: /realms/live/realms/test keeps /realms/live. The match is on
  // exact lower-case "live" or "test", so other realm names stay part of the path.
  const UrlCase cases[] = {
      {"https://api.example/realms/live/", "https://api.example"},
      {"https://api.example", "https://api.example"},
      {"https://api.example/realms/test", "https://api.example"},
      {"https://api.example/v2/realms/live", "https://api.example/v2"},
      {"https://api.example/realms/LIVE", "https://api.example/realms/LIVE"},
      {"https://api.example/realms/staging", "https://api.example/realms/staging"},
      {"https://api.example/realms/live/realms/test", "https://api.example/realms/live"},
      {"ftp://api.example", "invalid_config: API URL must use https (or http only for loopback), got 'ftp'"},
      {"api.example", "invalid_config: Invalid API URL: relative URL without a base"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(normalize_api_base_url(c.input)), c.expected) << c.input;
}

TEST(ValidateRealm, AcceptsOnlyLiveAndTest) {
  // The input is trimmed and put in lower case before the comparison, and the error quotes that
  // cleaned form: "  Staging " is reported as 'staging'.
  const UrlCase cases[] = {
      {"  LIVE ", "live"},
      {"test", "test"},
      {"Test\t", "test"},
      {"", "invalid_config: Unsupported realm ''; expected 'live' or 'test'"},
      {"  Staging ", "invalid_config: Unsupported realm 'staging'; expected 'live' or 'test'"},
      {"live2", "invalid_config: Unsupported realm 'live2'; expected 'live' or 'test'"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(validate_realm(c.input)), c.expected) << c.input;
}

TEST(StripTrailingSlashes, TrimsThenDropsOnlySlashes) {
  // Trimming comes first and is not repeated. In "a/ /" the last slash goes, the space before it
  // stops the cut, and "a/ " keeps its trailing space. A backslash and an encoded slash are
  // ordinary characters here.
  const std::pair<const char*, const char*> cases[] = {
      {"/", ""}, {"  a/b//  ", "a/b"}, {"////", ""}, {"a\\", "a\\"}, {"a%2F", "a%2F"}, {"a/ /", "a/ "}, {"", ""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(strip_trailing_slashes(input), expected) << input;
}

TEST(IsLoopbackHost, KnowsExactlyFourSpellings) {
  // Letter case is ignored for the name, and the IPv6 address may come with or without brackets.
  for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "::1", "[::1]"}) {
    EXPECT_TRUE(is_loopback_host(host)) << host;
  }
  // Nothing is trimmed here, so "::1 " with its trailing space fails, as does the rest of the 127
  // range.
  for (const char* host : {"", "127.0.0.2", "0.0.0.0", "a.localhost", "localhost.", "[::2]", "::1 "}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
}

TEST(AcceptOverrides, BlankCountsAsAbsentAndTheIssuerIsCheckedFirst) {
  auto none = accept_overrides(std::string("   "), std::nullopt);
  ASSERT_TRUE(none);
  // The blank issuer is accepted as no override at all instead of failing as a malformed URL.
  EXPECT_FALSE(none->any());

  auto both = accept_overrides(std::string(" http://127.0.0.1:4000/ "), std::string("https://api.example/realms/live"));
  ASSERT_TRUE(both);
  // The results are the cleaned forms: padding and the final slash are gone here, and the realm
  // suffix is gone from the API address below.
  EXPECT_EQ(both->issuer_url, "http://127.0.0.1:4000");
  EXPECT_EQ(both->api_resource, "https://api.example");

  // Both values break the same rule, so the label in the error is what tells which one was checked
  // first.
  auto bad_both = accept_overrides(std::string("ftp://idp"), std::string("ftp://api"));
  ASSERT_FALSE(bad_both);
  EXPECT_EQ(bad_both.error().display(),
            "invalid_config: OIDC issuer URL must use https (or http only for loopback), got 'ftp'");

  // An absent issuer is skipped, and the API address is still checked.
  auto bad_api = accept_overrides(std::nullopt, std::string("http://api.example"));
  ASSERT_FALSE(bad_api);
  EXPECT_EQ(bad_api.error().display(), "invalid_config: API URL must use https (or http only for loopback), got 'http'");
}

TEST(OidcAuthConfig, DefaultsAreTheBuiltInClientAndScopes) {
  const OidcAuthConfig config = OidcAuthConfig::defaults();
  EXPECT_EQ(config.client_id, "talvex-launcher");
  EXPECT_EQ(config.scopes, "openid offline_access profile email groups");
  EXPECT_EQ(config.callback_timeout, std::chrono::seconds(120));
  // The provider and API defaults are https URLs of scheme and host only.
  for (const std::string& url : {config.issuer_url, config.api_resource}) {
    // The label ends up in error texts only. Getting the same text back proves that the default is
    // already in normalised form.
    auto validated = validate_service_url(url, "default");
    ASSERT_TRUE(validated) << url;
    EXPECT_EQ(*validated, url);
    EXPECT_TRUE(url.starts_with("https://")) << url;
    EXPECT_EQ(url.find('/', 8), std::string::npos) << url;
  }
}

TEST(AuthErrorDisplay, EveryVariantStartsWithItsCode) {
  using credential_store::CredentialStoreError;
  // The provider's description appears in brackets only when there is one. A credential store
  // error keeps its own text after the outer code, and an API error puts the status number between
  // code and colon.
  const std::pair<AuthError, const char*> cases[] = {
      {AuthError::not_authenticated(),
       "not_authenticated: Please sign in with your Talvex account before launching the game."},
      {AuthError::session_expired(),
       "session_expired: Your session has expired or was revoked. Please sign in again."},
      {AuthError::mfa_required("Enable 2FA"), "mfa_required: Enable 2FA"},
      {AuthError::forbidden("no"), "forbidden: no"},
      {AuthError::realm_closed("maintenance"), "realm_closed: maintenance"},
      {AuthError::rate_limited("slow down"), "rate_limited: slow down"},
      {AuthError::login_timeout(), "login_timeout: Browser sign-in timed out after waiting for callback."},
      {AuthError::login_cancelled(), "login_cancelled: Browser sign-in was cancelled."},
      {AuthError::invalid_state(), "invalid_state: OIDC callback state verification failed."},
      {AuthError::invalid_nonce(), "invalid_nonce: OIDC ID token nonce verification failed."},
      {AuthError::invalid_id_token("x"), "invalid_id_token: x"},
      {AuthError::invalid_callback("y"), "invalid_callback: y"},
      {AuthError::provider_error("access_denied", std::nullopt), "provider_error: access_denied"},
      {AuthError::provider_error("access_denied", "User cancelled"), "provider_error: access_denied (User cancelled)"},
      {AuthError::invalid_config("bad"), "invalid_config: bad"},
      {AuthError::browser_open_failed("b"), "browser_open_failed: b"},
      {AuthError::loopback_bind_failed("l"), "loopback_bind_failed: l"},
      {AuthError::credential_store(CredentialStoreError::unavailable("no bus")),
       "credential_store_error: OS credential storage unavailable: no bus"},
      {AuthError::credential_store(CredentialStoreError::backend("Refusing to persist empty refresh token")),
       "credential_store_error: Credential storage backend failure: Refusing to persist empty refresh token"},
      {AuthError::network("down"), "network_error: down"},
      {AuthError::api(502, "Bad"), "api_error (502): Bad"},
      {AuthError::api(7, "odd"), "api_error (7): odd"},
  };
  for (const auto& [error, expected] : cases) {
    EXPECT_EQ(error.display(), expected);
    // Only the prefix is compared, because a code is not always followed by a colon: the API rows
    // continue with " (502)" and " (7)".
    EXPECT_TRUE(error.display().starts_with(std::string(error.code())));
  }
}

}  // namespace
}  // namespace auth
