// Which identity provider, OAuth client, API and scopes sign-in uses, and the rules by which URLs
// and realm names coming from the interface are accepted and normalised.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "auth/oidc/errors.hpp"
#include "core/result.hpp"

namespace auth {

template <class T>
using AuthResult = core::Result<T, AuthError>;

struct OidcAuthConfig {
  std::string issuer_url;    // endpoints /auth, /token, /token/revocation and /me hang below it
  std::string client_id;     // also the expected ID token audience
  std::string api_resource;  // the OAuth `resource`, and the only API base handoff codes are asked for
  std::string scopes;        // sent as it stands
  std::chrono::nanoseconds callback_timeout{std::chrono::seconds(120)};

  // The built-in configuration; the provider and API URLs are build-time settings.
  static OidcAuthConfig defaults();

  friend bool operator==(const OidcAuthConfig&, const OidcAuthConfig&) = default;
};

// White space trimmed at both ends, then every trailing '/' removed. A view into the input.
std::string_view strip_trailing_slashes(std::string_view text);

// Exactly "localhost", "127.0.0.1", "::1" or "[::1]", ignoring ASCII case.
bool is_loopback_host(std::string_view host);

// An absolute https URL (http only for a loopback host) without credentials, query or fragment;
// answers its normalised serialisation without trailing slashes. `label` names the URL in errors.
AuthResult<std::string> validate_service_url(std::string_view url, std::string_view label);

// validate_service_url with the label "API", then a trailing "/realms/live" or "/realms/test" cut off.
AuthResult<std::string> normalize_api_base_url(std::string_view url);

// "live" or "test" (trimmed, ASCII case ignored).
AuthResult<std::string> validate_realm(std::string_view realm);

// Overrides the interface passed, each accepted by its rule. An override that is absent or blank
// counts as not given; the issuer is checked first and the first rejection is returned.
struct AcceptedOverrides {
  std::optional<std::string> issuer_url;
  std::optional<std::string> api_resource;
  bool any() const { return issuer_url.has_value() || api_resource.has_value(); }
};
AuthResult<AcceptedOverrides> accept_overrides(const std::optional<std::string>& issuer_url,
                                               const std::optional<std::string>& api_resource);

}  // namespace auth
