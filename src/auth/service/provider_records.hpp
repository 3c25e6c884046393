// The records read from identity provider and game API answers, and how each kind of answer
// turns into a value or an AuthError. Pure: the requests themselves are in provider_requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/oidc/config.hpp"
#include "core/json.hpp"

namespace auth {

struct TokenEndpointResponse {
  std::string access_token;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;
};

// A token endpoint request that failed: status 0 when no answer arrived.
struct TokenEndpointFailure {
  std::uint16_t status = 0;
  std::string message;
  // Network for status 0, Api otherwise.
  AuthError to_auth_error() const;
};

struct ApiErrorBody {
  std::optional<std::string> code;
  std::optional<std::string> error;
  core::Json message;  // null when absent

  // A JSON object whose "code" and "error" are strings or null; none for any other body.
  static std::optional<ApiErrorBody> parse(std::string_view body);
  // "message" as text (a string, or an array of strings joined with "; "), else "error".
  std::optional<std::string> extract_message() const;
};

struct LauncherHandoff {
  std::string code;
  std::uint64_t expires_in_seconds = 30;
  friend bool operator==(const LauncherHandoff&, const LauncherHandoff&) = default;
};

// "Invalid token endpoint JSON: {reason}" and "Invalid launcher-handoff payload: {reason}".
std::string invalid_token_json_text(std::string_view reason);
std::string invalid_handoff_payload_text(std::string_view reason);

// Decoders; the error text describes what was wrong with the body.
core::Result<TokenEndpointResponse, std::string> decode_token_endpoint_response(std::string_view body);
core::Result<LauncherHandoff, std::string> decode_handoff_payload(std::string_view body);

// The outcome of a token endpoint answer with this status and body.
core::Result<TokenEndpointResponse, TokenEndpointFailure> interpret_token_answer(long status, std::string_view body);
// The outcome of a handoff answer with this status and body.
AuthResult<LauncherHandoff> interpret_handoff_answer(long status, std::string_view body);

}  // namespace auth
