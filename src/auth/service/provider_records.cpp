/*
 * Turns the status and body of two HTTP answers, from the token endpoint and from the launcher
 * handoff call, into either a decoded record or an error ready for the caller. The two interpret
 * functions are the top layer: a 2xx status sends the body to a decoder, and other statuses take
 * their text from the error body, or from a fixed sentence with the status when it yields none.
 * Decoders report plain strings, and the layer above wraps them with a prefix and status 502.
 * Nothing is shared between calls, so the functions can be used in any order.
 */
#include "auth/service/provider_records.hpp"

#include <limits>

#include "core/text.hpp"

namespace auth {
namespace {

using core::Json;

std::string type_error(std::string_view field, std::string_view expected) {
  return "invalid type for field `" + std::string(field) + "`, expected " + std::string(expected);
}

// An optional string member: absent and null give none.
core::Result<std::optional<std::string>, std::string> optional_string(const Json& object, std::string_view field) {
  auto it = object.find(field);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return core::fail(type_error(field, "a string"));
  return std::optional<std::string>(it->get<std::string>());
}

// Accepts integers only, whichever way the parser stored them, provided they are not negative: 900
// passes, while -1, 900.5, "900" and null give the type error. The sign has to be checked before
// the final read, because converting -1 to an unsigned 64-bit value would yield a huge number.
core::Result<std::uint64_t, std::string> unsigned_value(const Json& value, std::string_view field) {
  if (!value.is_number_integer() || (value.is_number_integer() && !value.is_number_unsigned() &&
                                     value.get<std::int64_t>() < 0)) {
    return core::fail(type_error(field, "an unsigned integer"));
  }
  return value.get<std::uint64_t>();
}

// A strictly read document that must be an object, or (`arrays_too`) an object or an array.
core::Result<Json, std::string> parse_container(std::string_view body, bool arrays_too) {
  auto json = core::parse_json_strict(body);
  if (!json) return core::fail(std::move(json).error());
  if (!json->is_object() && !(arrays_too && json->is_array())) return core::fail(std::string("expected a JSON object"));
  return std::move(*json);
}
core::Result<Json, std::string> parse_object(std::string_view body) { return parse_container(body, false); }
core::Result<Json, std::string> parse_object_or_array(std::string_view body) { return parse_container(body, true); }

// Saturates instead of letting the narrowing cast wrap: 70000 becomes 65535, where a bare cast
// would give 4464. Negative values become 0, which TokenEndpointFailure::to_auth_error reads as a
// network failure.
std::uint16_t clamp_status(long status) {
  return static_cast<std::uint16_t>(status < 0 ? 0 : status > 65535 ? 65535 : status);
}

// The first member present under either spelling; both spellings present is a duplicate.
core::Result<const Json*, std::string> aliased_member(const Json& object, std::string_view name,
                                                      std::string_view alias) {
  // The returned pointer refers into `object`, so the document must outlive it. A null pointer
  // means the member is absent; a member that is present with a JSON null still comes back as a
  // non-null pointer, and the caller has to judge its type.
  auto primary = object.find(name);
  auto secondary = object.find(alias);
  if (primary != object.end() && secondary != object.end()) {
    return core::fail("duplicate field `" + std::string(name) + "`");
  }
  if (primary != object.end()) return &*primary;
  if (secondary != object.end()) return &*secondary;
  return static_cast<const Json*>(nullptr);
}

}  // namespace

std::string invalid_token_json_text(std::string_view reason) {
  return "Invalid token endpoint JSON: " + std::string(reason);
}

std::string invalid_handoff_payload_text(std::string_view reason) {
  return "Invalid launcher-handoff payload: " + std::string(reason);
}

// Status 0 stands for a request without a usable HTTP status and maps to a network error; other
// values are kept as the API status.
AuthError TokenEndpointFailure::to_auth_error() const {
  return status == 0 ? AuthError::network(message) : AuthError::api(status, message);
}

std::optional<ApiErrorBody> ApiErrorBody::parse(std::string_view body) {
  auto json = core::parse_json_strict(body);
  if (!json || !json->is_object()) return std::nullopt;
  auto code = optional_string(*json, "code");
  auto error = optional_string(*json, "error");
  // A `code` or `error` of the wrong type discards the whole body, including a usable `message`,
  // and callers then fall back to their generic text.
  if (!code || !error) return std::nullopt;
  ApiErrorBody out;
  out.code = std::move(*code);
  out.error = std::move(*error);
  // Kept as raw JSON because extract_message accepts both a string and an array here; other types
  // are tolerated and simply yield no text.
  if (auto it = json->find("message"); it != json->end()) out.message = *it;
  return out;
}

// Prefers `message` and uses `error` when `message` is absent, blank or neither a string nor an
// array. Array entries that are not strings or are blank are skipped, so ["  a ", 5, "", "b"]
// gives "a; b".
std::optional<std::string> ApiErrorBody::extract_message() const {
  if (message.is_string()) {
    const std::string_view trimmed = core::trim(message.get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  } else if (message.is_array()) {
    std::string joined;
    bool any = false;
    for (const auto& entry : message) {
      if (!entry.is_string()) continue;
      const std::string_view trimmed = core::trim(entry.get_ref<const std::string&>());
      if (trimmed.empty()) continue;
      // `any` marks that an entry was already added, so the separator stands only between entries
      // and never leads.
      if (any) joined += "; ";
      joined += trimmed;
      any = true;
    }
    if (any) return joined;
    return std::nullopt;  // an array without usable text does not fall back to "error"
  }
  if (error) {
    const std::string_view trimmed = core::trim(*error);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

core::Result<TokenEndpointResponse, std::string> decode_token_endpoint_response(std::string_view body) {
  auto json = parse_object(body);
  if (!json) return core::fail(std::move(json).error());
  TokenEndpointResponse out;
  auto access = json->find("access_token");
  if (access == json->end()) return core::fail(std::string("missing field `access_token`"));
  if (!access->is_string()) return core::fail(type_error("access_token", "a string"));
  out.access_token = access->get<std::string>();
  // The lifetime is optional: absent or null leaves the record's default in place, but a value of
  // the wrong type fails the whole answer.
  if (auto it = json->find("expires_in"); it != json->end() && !it->is_null()) {
    auto seconds = unsigned_value(*it, "expires_in");
    if (!seconds) return core::fail(std::move(seconds).error());
    out.expires_in = *seconds;
  }
  auto refresh = optional_string(*json, "refresh_token");
  if (!refresh) return core::fail(std::move(refresh).error());
  out.refresh_token = std::move(*refresh);
  auto id = optional_string(*json, "id_token");
  if (!id) return core::fail(std::move(id).error());
  out.id_token = std::move(*id);
  return out;
}

// Reads an object with either spelling of each member, or a positional array of the code and an
// optional lifetime, such as ["abc", 60]. Both forms end in the same type checks, which name the
// camel-case member even for array input.
core::Result<LauncherHandoff, std::string> decode_handoff_payload(std::string_view body) {
  auto json = parse_object_or_array(body);
  if (!json) return core::fail(std::move(json).error());
  const Json* code = nullptr;
  const Json* expires = nullptr;
  if (json->is_array()) {
    if (json->empty() || json->size() > 2) {
      return core::fail("invalid length " + std::to_string(json->size()) + ", expected 1 or 2 elements");
    }
    // Both pointers borrow from `json`, which stays alive until the function returns.
    code = &(*json)[0];
    if (json->size() == 2) expires = &(*json)[1];
  } else {
    auto found_code = aliased_member(*json, "handoffCode", "handoff_code");
    if (!found_code) return core::fail(std::move(found_code).error());
    auto found_expires = aliased_member(*json, "expiresInSeconds", "expires_in_seconds");
    if (!found_expires) return core::fail(std::move(found_expires).error());
    code = *found_code;
    expires = *found_expires;
    if (code == nullptr) return core::fail(std::string("missing field `handoffCode`"));
  }
  if (!code->is_string()) return core::fail(type_error("handoffCode", "a string"));
  LauncherHandoff out;
  out.code = code->get<std::string>();
  // Only an absent lifetime is skipped. An explicit null reaches unsigned_value and is rejected,
  // unlike `expires_in` in the token answer.
  if (expires != nullptr) {
    auto seconds = unsigned_value(*expires, "expiresInSeconds");
    if (!seconds) return core::fail(std::move(seconds).error());
    out.expires_in_seconds = *seconds;
  }
  return out;
}

core::Result<TokenEndpointResponse, TokenEndpointFailure> interpret_token_answer(long status, std::string_view body) {
  if (status >= 200 && status < 300) {
    auto decoded = decode_token_endpoint_response(body);
    // A success status with an unreadable body is reported as 502 so that the failure does not
    // carry a 2xx status. For example, 200 with {} gives 502 and "Invalid token endpoint JSON:
    // missing field `access_token`".
    if (!decoded) return core::fail(TokenEndpointFailure{502, invalid_token_json_text(decoded.error())});
    return std::move(*decoded);
  }
  std::optional<std::string> message;
  if (auto parsed = ApiErrorBody::parse(body)) message = parsed->extract_message();
  return core::fail(TokenEndpointFailure{
      clamp_status(status),
      message.value_or("Token endpoint rejected request with HTTP " + std::to_string(status))});
}

AuthResult<LauncherHandoff> interpret_handoff_answer(long status, std::string_view body) {
  if (status >= 200 && status < 300) {
    auto decoded = decode_handoff_payload(body);
    if (!decoded) return core::fail(AuthError::api(502, invalid_handoff_payload_text(decoded.error())));
    // Trimming comes before the emptiness test, so a code made only of whitespace is rejected too.
    decoded->code = std::string(core::trim(decoded->code));
    if (decoded->code.empty()) return core::fail(AuthError::api(502, "Empty handoff code returned by API"));
    return std::move(*decoded);
  }
  const auto parsed = ApiErrorBody::parse(body);
  std::optional<std::string> message;
  if (parsed) message = parsed->extract_message();
  std::string text = message.value_or("Launcher handoff failed with HTTP " + std::to_string(status));
  switch (status) {
    case 401:
      // The server's text is dropped here, since this error takes no message.
      return core::fail(AuthError::session_expired());
    case 403:
      // Only the machine-readable `code` separates a missing second factor from a plain refusal;
      // its ASCII case is ignored, so "MFA_REQUIRED" matches as well. A body that failed to parse
      // counts as a plain refusal.
      if (parsed && parsed->code && core::iequals_ascii(*parsed->code, "mfa_required")) {
        return core::fail(AuthError::mfa_required(std::move(text)));
      }
      return core::fail(AuthError::forbidden(std::move(text)));
    case 429:
      return core::fail(AuthError::rate_limited(std::move(text)));
    case 503:
      return core::fail(AuthError::realm_closed(std::move(text)));
    default:
      return core::fail(AuthError::api(clamp_status(status), std::move(text)));
  }
}

}  // namespace auth
