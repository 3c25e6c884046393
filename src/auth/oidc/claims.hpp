// Reading JWT payloads, checking ID token claims, and turning claims into the user record.
// Signatures are not examined: tokens are only ever taken as the token endpoint returned them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/oidc/config.hpp"
#include "auth/oidc/records.hpp"
#include "core/json.hpp"

namespace auth {

// The payload (middle part) of a three-part JWT as a JSON object.
AuthResult<core::Json> decode_jwt_payload(std::string_view token);

// Checks iss, aud (with azp), exp (60 s of clock skew) and, when given, the nonce; answers the claims.
AuthResult<core::Json> validate_id_token_claims(std::string_view id_token, std::string_view expected_issuer,
                                                std::string_view client_id,
                                                const std::optional<std::string>& expected_nonce,
                                                std::int64_t now_unix_secs);

// The named claim's string elements, trimmed, without empties and repeats; empty for any other shape.
std::vector<std::string> extract_string_array_claim(const core::Json& claims, std::string_view name);

struct AccessClaims {
  std::optional<core::Json> claims;  // none for an opaque access token
  std::vector<std::string> amr;
};
// Never fails: an access token that is not a JWT is normal.
AccessClaims decode_access_claims_and_amr(std::string_view access_token);

// The user record from claims, falling back field by field to `earlier` and then to defaults.
AuthResult<AuthUserDto> extract_user_from_claims(const core::Json& claims, const std::vector<std::string>& amr,
                                                 const std::optional<AuthUserDto>& earlier);

// True when the list holds exactly "otp".
bool amr_has_otp(const std::vector<std::string>& amr);

}  // namespace auth
