/*
 * Makes the random values that tie a browser sign-in to this process and builds the URL that
 * starts it. The verifier stays here until the code exchange, while its hash, the challenge,
 * travels in the URL. State and nonce come from the same generator and are passed in by the
 * caller, who keeps them for checking the callback and the ID token.
 */
#include "auth/oidc/pkce.hpp"

#include <openssl/crypto.h>

#include <cstdlib>

#include "core/crypto.hpp"
#include "core/url/url.hpp"

namespace auth {

std::string generate_opaque_secret(std::size_t random_bytes) {
  auto bytes = core::random_bytes(random_bytes);
  // Stops the process, since a predictable verifier, state or nonce would defeat its purpose.
  if (!bytes) std::abort();
  return core::base64url_encode(*bytes);
}

PkcePair generate_pkce_pair() {
  PkcePair pair;
  // 32 bytes are 256 bits; at 6 bits a character that makes 43 characters without padding.
  pair.verifier = generate_opaque_secret(32);
  pair.challenge = compute_pkce_challenge_s256(pair.verifier);
  return pair;
}

std::string compute_pkce_challenge_s256(std::string_view verifier) {
  core::Sha256 hash;
  // Hashes the verifier's encoded text, not the random bytes behind it, because that text is what
  // the provider receives and hashes.
  hash.update(verifier);
  const auto digest = hash.finish();
  return core::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

AuthResult<std::string> build_authorization_url(const OidcAuthConfig& config, std::string_view redirect_uri,
                                                std::string_view state, std::string_view nonce,
                                                std::string_view code_challenge) {
  auto parsed = core::url::parse(std::string(strip_trailing_slashes(config.issuer_url)) + "/auth");
  if (!parsed) {
    return core::fail(
        AuthError::invalid_config("Invalid authorization URL: " + std::string(core::url::describe(parsed.error()))));
  }
  const core::url::FormPairs params{
      {"response_type", "code"},
      {"client_id", config.client_id},
      {"redirect_uri", std::string(redirect_uri)},
      {"scope", config.scopes},
      {"prompt", "consent"},
      {"state", std::string(state)},
      {"nonce", std::string(nonce)},
      {"code_challenge", std::string(code_challenge)},
      {"code_challenge_method", "S256"},
      {"resource", std::string(strip_trailing_slashes(config.api_resource))},
  };
  core::url::Url url = std::move(*parsed);
  const std::string encoded = core::url::form_serialize(params);
  // A query already in the URL is kept in front: "a=1" becomes "a=1&response_type=code&...".
  url.query = (url.query && !url.query->empty()) ? *url.query + "&" + encoded : encoded;
  return url.href();
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Two empty strings are equal; answering here keeps possibly null data pointers away from
  // CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace auth
