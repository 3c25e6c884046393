// The HTTP requests sign-in sends: token endpoint, token revocation, user information, and the
// game API's launcher handoff.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "auth/oidc/config.hpp"
#include "auth/service/provider_records.hpp"
#include "core/url/url.hpp"
#include "http/client.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace auth {

inline constexpr http::Millis kRevocationTimeout{5000};
inline constexpr http::Millis kDiscoveryTimeout{5000};
// Every provider and API answer is read whole, and no further than this: a larger one ends the
// request as an invalid answer (status 502) with the HTTP client's body_too_large_text.
inline constexpr std::uint64_t kMaxProviderAnswerBytes = 1u << 20;

// The client settings of the authentication service: User-Agent, 5 s connect, 15 s total.
http::ClientOptions auth_http_client_options();

class ProviderRequests {
 public:
  ProviderRequests(runtime::Runtime& runtime, std::shared_ptr<http::Client> client);

  // POST issuer/token with the fields form-encoded in order. Firing `cancel` abandons the
  // request; the failure then has status 0 and `cancelled` set.
  struct TokenOutcome {
    core::Result<TokenEndpointResponse, TokenEndpointFailure> result;
    bool cancelled = false;
  };
  runtime::Task<TokenOutcome> post_token_endpoint(const OidcAuthConfig& config, core::url::FormPairs fields,
                                                  std::optional<runtime::CancellationToken> cancel = std::nullopt);

  // POST issuer/token/revocation; the outcome is not looked at.
  runtime::Task<void> revoke_refresh_token_best_effort(const OidcAuthConfig& config, std::string refresh_token);

  // Whether the provider's discovery document (issuer/.well-known/openid-configuration) says that
  // its authorization responses name the issuer (authorization_response_iss_parameter_supported);
  // false when the document cannot be read.
  runtime::Task<bool> issuer_in_authorization_response(const OidcAuthConfig& config);

  // GET issuer/me with the access token; none on any failure.
  runtime::Task<std::optional<core::Json>> fetch_user_info(const OidcAuthConfig& config, std::string access_token);

  // POST to the handoff endpoint URL with the access token and no body.
  runtime::Task<AuthResult<LauncherHandoff>> send_handoff_request(std::string url, std::string access_token);

 private:
  runtime::Runtime& runtime_;
  std::shared_ptr<http::Client> client_;
};

}  // namespace auth
