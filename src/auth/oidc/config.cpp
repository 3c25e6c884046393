/*
 * Decides which URLs and realm names sign-in will work with, and supplies the built-in
 * configuration. Values from the interface enter through accept_overrides, which sends an issuer
 * through validate_service_url and an API base through normalize_api_base_url, where the same
 * rules are followed by one cut. Nothing is stored here: a rejected value comes back as an
 * invalid_config error, an accepted one as a new string.
 */
#include "auth/oidc/config.hpp"

#include "core/text.hpp"
#include "core/url/url.hpp"
#include "talvex/build_settings.hpp"

namespace auth {

// The build-time URLs are copied without passing through validate_service_url, so code that builds
// requests from them strips trailing slashes itself.
OidcAuthConfig OidcAuthConfig::defaults() {
  OidcAuthConfig config;
  config.issuer_url = std::string(talvex::settings::kOidcIssuerUrl);
  config.client_id = "talvex-launcher";
  config.api_resource = std::string(talvex::settings::kApiBaseUrl);
  config.scopes = "openid offline_access profile email groups";
  config.callback_timeout = std::chrono::seconds(120);
  return config;
}

std::string_view strip_trailing_slashes(std::string_view text) {
  return core::strip_trailing_slashes(core::trim(text));
}

bool is_loopback_host(std::string_view host) {
  const std::string lower = core::ascii_lower(host);
  return lower == "localhost" || lower == "127.0.0.1" || lower == "::1" || lower == "[::1]";
}

AuthResult<std::string> validate_service_url(std::string_view text, std::string_view label) {
  const std::string name(label);
  auto parsed = core::url::parse(core::trim(text));
  if (!parsed) {
    return core::fail(AuthError::invalid_config("Invalid " + name + " URL: " +
                                                std::string(core::url::describe(parsed.error()))));
  }
  const core::url::Url& url = *parsed;
  if (!url.host || url.host->empty()) return core::fail(AuthError::invalid_config(name + " URL must include a host"));
  if (url.includes_credentials()) {
    return core::fail(AuthError::invalid_config(name + " URL must not contain embedded userinfo credentials"));
  }
  // Dereferences the host, so the host check above has to come first.
  if (url.scheme != "https" && !(url.scheme == "http" && is_loopback_host(*url.host))) {
    return core::fail(AuthError::invalid_config(name + " URL must use https (or http only for loopback), got '" +
                                                url.scheme + "'"));
  }
  // Endpoint paths such as "/auth" are later appended to the result as plain text; after a query
  // or fragment they would no longer be part of the path.
  if (url.query || url.fragment) {
    return core::fail(AuthError::invalid_config(name + " URL must not contain query parameters or fragments"));
  }
  return std::string(strip_trailing_slashes(url.href()));
}

AuthResult<std::string> normalize_api_base_url(std::string_view text) {
  auto validated = validate_service_url(text, "API");
  if (!validated) return validated;
  const std::string& url = *validated;
  // Both suffixes are 12 characters long, hence the 12 cut off: a path of "/v1/realms/live/" has
  // already lost its last slash and becomes "/v1". The comparison is case-sensitive and one suffix
  // is removed.
  if (url.size() > 11 && (url.ends_with("/realms/live") || url.ends_with("/realms/test"))) {
    return std::string(strip_trailing_slashes(std::string_view(url).substr(0, url.size() - 12)));
  }
  return validated;
}

AuthResult<std::string> validate_realm(std::string_view realm) {
  // " Live " becomes "live"; the canonical form is returned because callers put it into URL paths.
  const std::string canonical = core::ascii_lower(core::trim(realm));
  if (canonical == "live" || canonical == "test") return canonical;
  return core::fail(AuthError::invalid_config("Unsupported realm '" + canonical + "'; expected 'live' or 'test'"));
}

AuthResult<AcceptedOverrides> accept_overrides(const std::optional<std::string>& issuer_url,
                                               const std::optional<std::string>& api_resource) {
  AcceptedOverrides accepted;
  if (issuer_url && !core::is_blank(*issuer_url)) {
    auto issuer = validate_service_url(*issuer_url, "OIDC issuer");
    if (!issuer) return core::fail(std::move(issuer).error());
    accepted.issuer_url = std::move(*issuer);
  }
  if (api_resource && !core::is_blank(*api_resource)) {
    auto api = normalize_api_base_url(*api_resource);
    if (!api) return core::fail(std::move(api).error());
    accepted.api_resource = std::move(*api);
  }
  return accepted;
}

}  // namespace auth
