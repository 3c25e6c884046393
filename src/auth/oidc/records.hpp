// The user and session records handed to the interface (camelCase JSON keys, fixed order).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace auth {

struct AuthUserDto {
  std::string sub;
  std::string email;
  bool email_verified = false;
  std::string preferred_username;
  std::string name;
  std::vector<std::string> groups;
  std::vector<std::string> amr;
  bool mfa_verified = false;

  friend bool operator==(const AuthUserDto&, const AuthUserDto&) = default;
};

struct AuthSessionDto {
  bool authenticated = false;
  std::optional<AuthUserDto> user;
  std::optional<std::int64_t> expires_at_epoch_secs;
  bool persisted_in_keyring = false;

  static AuthSessionDto signed_out() { return {}; }
  friend bool operator==(const AuthSessionDto&, const AuthSessionDto&) = default;
};

core::Json to_json(const AuthUserDto& user);
// "user" and "expiresAtEpochSecs" are left out when unknown.
core::Json to_json(const AuthSessionDto& session);

}  // namespace auth
