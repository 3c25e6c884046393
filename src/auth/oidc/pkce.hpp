// The one-time secrets of a sign-in (PKCE verifier and challenge, state, nonce) and the
// authorization URL the browser opens.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "auth/oidc/config.hpp"

namespace auth {

struct PkcePair {
  std::string verifier;   // base64url of 32 random bytes, 43 characters
  std::string challenge;  // S256 of the verifier, 43 characters
};

// The operating system's random source failing leaves no way to go on; it never happens in
// practice, so these abort the process rather than hand out a weak secret.
PkcePair generate_pkce_pair();
std::string generate_opaque_secret(std::size_t random_bytes);

// base64url (no padding) of the SHA-256 of the verifier's bytes.
std::string compute_pkce_challenge_s256(std::string_view verifier);

// issuer_url + "/auth" with the ten query parameters of the authorization request, in order.
AuthResult<std::string> build_authorization_url(const OidcAuthConfig& config, std::string_view redirect_uri,
                                                std::string_view state, std::string_view nonce,
                                                std::string_view code_challenge);

// Equal length and bytes; every byte is compared whatever an earlier difference.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace auth
