/*
 * Converts the user and session records to the JSON objects the interface reads, the session
 * nesting the user's object inside its own. Unknown optional session values lose their key instead
 * of becoming null, whereas a user's empty strings and lists are written as they are.
 */
#include "auth/oidc/records.hpp"

namespace auth {

core::Json to_json(const AuthUserDto& user) {
  core::Json out = core::Json::object();
  out["sub"] = user.sub;
  out["email"] = user.email;
  out["emailVerified"] = user.email_verified;
  out["preferredUsername"] = user.preferred_username;
  out["name"] = user.name;
  out["groups"] = user.groups;
  out["amr"] = user.amr;
  out["mfaVerified"] = user.mfa_verified;
  return out;
}

core::Json to_json(const AuthSessionDto& session) {
  core::Json out = core::Json::object();
  out["authenticated"] = session.authenticated;
  if (session.user) out["user"] = to_json(*session.user);
  if (session.expires_at_epoch_secs) out["expiresAtEpochSecs"] = *session.expires_at_epoch_secs;
  out["persistedInKeyring"] = session.persisted_in_keyring;
  return out;
}

}  // namespace auth
