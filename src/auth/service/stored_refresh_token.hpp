// A refresh token bound to where it came from. The credential store keeps one text; this is its
// format: a JSON object with the token, the issuer and the API resource it was issued for. A
// stored text that does not start with '{' is a token saved before the binding existed; it counts
// as issued by the build's own issuer and resource. One that starts with '{' but is no such record
// is nothing: it is never sent anywhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "auth/oidc/config.hpp"

namespace auth {

// The issuer (normalised like an accepted override) and the resource exactly as sent in the
// "resource" field (trimmed, without trailing slashes).
struct TokenOrigin {
  std::string issuer;
  std::string resource;
  friend bool operator==(const TokenOrigin&, const TokenOrigin&) = default;
};

TokenOrigin token_origin(const OidcAuthConfig& config);

struct BoundRefreshToken {
  std::string token;
  TokenOrigin origin;
};

std::string encode_stored_refresh_token(const BoundRefreshToken& bound);
// `text` as the store returned it (trimmed, not empty); none for a record that does not decode.
std::optional<BoundRefreshToken> decode_stored_refresh_token(std::string_view text);

}  // namespace auth
