/*
 * Reads the claims in JSON Web Tokens, checks those of an ID token and builds the user record from
 * them. decode_jwt_payload is the common entry for ID and access tokens; it wants a signature part
 * to be present but does not verify it. validate_id_token_claims adds the checks on issuer,
 * audience, expiry and nonce, while decode_access_claims_and_amr treats an unreadable token as
 * having no claims. extract_user_from_claims then combines claims, authentication methods and an
 * earlier user record.
 */
#include "auth/oidc/claims.hpp"

#include <algorithm>
#include <limits>

#include "auth/oidc/pkce.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"

namespace auth {
namespace {

// The pointer leads into `claims` and is good only while that object lives unchanged. A member
// whose value is JSON null is still found, so callers must test the type.
const core::Json* member(const core::Json& claims, std::string_view name) {
  if (!claims.is_object()) return nullptr;
  auto it = claims.find(name);
  return it == claims.end() ? nullptr : &*it;
}

// A claim of another type looks the same as a missing one to the callers.
const std::string* string_member(const core::Json& claims, std::string_view name) {
  const core::Json* value = member(claims, name);
  return (value != nullptr && value->is_string()) ? value->get_ptr<const std::string*>() : nullptr;
}

// The claim trimmed, when it is a string that is not blank.
std::optional<std::string> trimmed_claim(const core::Json& claims, std::string_view name) {
  const std::string* value = string_member(claims, name);
  if (value == nullptr) return std::nullopt;
  auto trimmed = core::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::int64_t> int64_claim(const core::Json& claims, std::string_view name) {
  const core::Json* value = member(claims, name);
  if (value == nullptr) return std::nullopt;
  // is_number_integer is also true for unsigned values, so they are excluded here and get the
  // range check below. The parser stores non-negative integers as unsigned, so an ordinary "exp"
  // takes the second branch. Fractions and values above the signed 64-bit maximum give none.
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

// Accepts a single string or an array that lists the client. An array with two or more entries
// must also have an "azp" equal to the client: ["a"] is enough for client "a", but ["a","b"] needs
// "azp":"a" as well.
bool audience_matches(const core::Json& claims, std::string_view client_id) {
  const core::Json* aud = member(claims, "aud");
  if (aud == nullptr) return false;
  if (aud->is_string()) return aud->get_ref<const std::string&>() == client_id;
  if (!aud->is_array()) return false;
  const bool listed = std::any_of(aud->begin(), aud->end(), [&](const core::Json& entry) {
    return entry.is_string() && entry.get_ref<const std::string&>() == client_id;
  });
  if (!listed) return false;
  if (aud->size() < 2) return true;
  const std::string* azp = string_member(claims, "azp");
  return azp != nullptr && *azp == client_id;
}

// Keeps the first eight ASCII letters and digits: "a1b2-c3d4-e5f6" gives "player_a1b2c3d4", and a
// subject without any gives "player".
std::string fallback_username(std::string_view sub) {
  std::string picked;
  for (char c : sub) {
    if (picked.size() == 8) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) picked.push_back(c);
  }
  return picked.empty() ? "player" : "player_" + picked;
}

}  // namespace

AuthResult<core::Json> decode_jwt_payload(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return core::fail(AuthError::invalid_id_token("Malformed JWT (missing payload)"));
  const auto second = token.find('.', first + 1);
  if (second == std::string_view::npos) {
    return core::fail(AuthError::invalid_id_token("Malformed JWT (missing signature)"));
  }
  const std::string_view header = token.substr(0, first);
  // For "aa.bbb.cc" the dots are at 2 and 6, so the payload starts at 3 and is 6 - 2 - 1 = 3
  // characters long.
  const std::string_view payload = token.substr(first + 1, second - first - 1);
  const std::string_view signature = token.substr(second + 1);
  // A further dot means more than three parts, which this decoder does not read.
  if (signature.find('.') != std::string_view::npos || header.empty() || payload.empty() || signature.empty()) {
    return core::fail(AuthError::invalid_id_token("Malformed JWT structure"));
  }
  auto bytes = core::base64url_decode(payload);
  if (!bytes) return core::fail(AuthError::invalid_id_token("Invalid base64url JWT payload"));
  auto json = core::parse_json(*bytes);
  if (!json) return core::fail(AuthError::invalid_id_token("Invalid JSON in JWT payload"));
  if (!json->is_object()) return core::fail(AuthError::invalid_id_token("JWT payload must be a JSON object"));
  return std::move(*json);
}

AuthResult<core::Json> validate_id_token_claims(std::string_view id_token, std::string_view expected_issuer,
                                                std::string_view client_id,
                                                const std::optional<std::string>& expected_nonce,
                                                std::int64_t now_unix_secs) {
  auto claims = decode_jwt_payload(id_token);
  if (!claims) return claims;

  const std::string* iss = string_member(*claims, "iss");
  if (iss == nullptr) return core::fail(AuthError::invalid_id_token("Missing 'iss' claim"));
  const std::string_view expected = strip_trailing_slashes(expected_issuer);
  const std::string_view got = strip_trailing_slashes(*iss);
  if (expected != got) {
    return core::fail(AuthError::invalid_id_token("Issuer mismatch: expected '" + std::string(expected) + "', got '" +
                                                  std::string(got) + "'"));
  }

  if (!audience_matches(*claims, client_id)) {
    return core::fail(AuthError::invalid_id_token("Audience ('aud') does not match talvex-launcher"));
  }

  const auto exp = int64_claim(*claims, "exp");
  if (!exp) return core::fail(AuthError::invalid_id_token("Missing 'exp' claim"));
  // exp + 60 < now, without overflowing near the top of the range.
  if (*exp < std::numeric_limits<std::int64_t>::max() - 60 && *exp + 60 < now_unix_secs) {
    return core::fail(AuthError::invalid_id_token("ID token is expired"));
  }

  // Without an expected nonce the claim is not looked at. With one, a token that lacks it fails
  // just like a token with a different value.
  if (expected_nonce) {
    const std::string* nonce = string_member(*claims, "nonce");
    if (nonce == nullptr || !constant_time_equals(*nonce, *expected_nonce)) {
      return core::fail(AuthError::invalid_nonce());
    }
  }
  return claims;
}

std::vector<std::string> extract_string_array_claim(const core::Json& claims, std::string_view name) {
  std::vector<std::string> out;
  const core::Json* value = member(claims, name);
  if (value == nullptr || !value->is_array()) return out;
  for (const auto& entry : *value) {
    if (!entry.is_string()) continue;
    std::string trimmed(core::trim(entry.get_ref<const std::string&>()));
    // Compares after trimming and keeps the first occurrence, so [" a", "a", 3, ""] gives just
    // "a".
    if (trimmed.empty() || std::find(out.begin(), out.end(), trimmed) != out.end()) continue;
    out.push_back(std::move(trimmed));
  }
  return out;
}

AccessClaims decode_access_claims_and_amr(std::string_view access_token) {
  AccessClaims out;
  auto claims = decode_jwt_payload(access_token);
  // An access token need not be a JWT, so failing to decode one is no error; the caller gets empty
  // claims and no methods.
  if (!claims) return out;
  // Must come before the next line, which moves the claims away.
  out.amr = extract_string_array_claim(*claims, "amr");
  out.claims = std::move(*claims);
  return out;
}

bool amr_has_otp(const std::vector<std::string>& amr) {
  return std::find(amr.begin(), amr.end(), "otp") != amr.end();
}

// Fills each field from the claims first, then from the earlier user, then from a derived value
// where there is one. Only the subject is required, and only when there is no earlier user. The
// order matters: the fallback username needs the subject, and the fallback name needs the
// username.
AuthResult<AuthUserDto> extract_user_from_claims(const core::Json& claims, const std::vector<std::string>& amr,
                                                 const std::optional<AuthUserDto>& earlier) {
  AuthUserDto user;
  if (auto sub = trimmed_claim(claims, "sub")) {
    user.sub = std::move(*sub);
  } else if (earlier) {
    user.sub = earlier->sub;
  } else {
    return core::fail(AuthError::invalid_id_token("Token is missing required 'sub' claim"));
  }

  if (auto email = trimmed_claim(claims, "email")) {
    user.email = std::move(*email);
  } else if (earlier) {
    user.email = earlier->email;
  }

  const core::Json* verified = member(claims, "email_verified");
  // Only a JSON boolean counts; the string "true" is passed over in favour of the earlier value.
  // With neither, the field keeps its default.
  if (verified != nullptr && verified->is_boolean()) {
    user.email_verified = verified->get<bool>();
  } else if (earlier) {
    user.email_verified = earlier->email_verified;
  }

  if (auto preferred = trimmed_claim(claims, "preferred_username")) {
    user.preferred_username = std::move(*preferred);
  } else if (earlier) {
    user.preferred_username = earlier->preferred_username;
  } else {
    user.preferred_username = fallback_username(user.sub);
  }

  if (auto name = trimmed_claim(claims, "name")) {
    user.name = std::move(*name);
  } else if (earlier) {
    user.name = earlier->name;
  } else {
    user.name = user.preferred_username;
  }

  user.groups = extract_string_array_claim(claims, "groups");
  // A missing claim, one of another type and an empty list all arrive here as an empty vector, and
  // each leaves the earlier groups in place.
  if (user.groups.empty() && earlier) user.groups = earlier->groups;

  // The methods passed in take precedence over an "amr" among the claims, and that one over the
  // earlier user's.
  if (!amr.empty()) {
    user.amr = amr;
  } else if (auto from_claims = extract_string_array_claim(claims, "amr"); !from_claims.empty()) {
    user.amr = std::move(from_claims);
  } else if (earlier) {
    user.amr = earlier->amr;
  }
  // Worked out from the list finally chosen and not copied from the earlier user, so the flag and
  // the list agree.
  user.mfa_verified = amr_has_otp(user.amr);
  return user;
}

}  // namespace auth
