/*
 * Turns an AuthError into the two texts the rest of the program uses: a stable code for machines
 * and a full line for the interface. display() builds on code(), so the two cannot disagree about
 * the prefix. Which other fields of the error are read depends on its kind; for kinds with a fixed
 * sentence the message is ignored.
 */
#include "auth/oidc/errors.hpp"

namespace auth {

std::string_view AuthError::code() const {
  // There is no default case, so a compiler can warn when a new kind has no code yet. The return
  // after the switch answers for a value outside the enumeration.
  switch (kind) {
    case AuthErrorKind::NotAuthenticated: return "not_authenticated";
    case AuthErrorKind::SessionExpired: return "session_expired";
    case AuthErrorKind::MfaRequired: return "mfa_required";
    case AuthErrorKind::Forbidden: return "forbidden";
    case AuthErrorKind::RealmClosed: return "realm_closed";
    case AuthErrorKind::RateLimited: return "rate_limited";
    case AuthErrorKind::LoginTimeout: return "login_timeout";
    case AuthErrorKind::LoginCancelled: return "login_cancelled";
    case AuthErrorKind::InvalidState: return "invalid_state";
    case AuthErrorKind::InvalidNonce: return "invalid_nonce";
    case AuthErrorKind::InvalidIdToken: return "invalid_id_token";
    case AuthErrorKind::InvalidCallback: return "invalid_callback";
    case AuthErrorKind::ProviderError: return "provider_error";
    case AuthErrorKind::InvalidConfig: return "invalid_config";
    case AuthErrorKind::BrowserOpenFailed: return "browser_open_failed";
    case AuthErrorKind::LoopbackBindFailed: return "loopback_bind_failed";
    case AuthErrorKind::CredentialStore: return "credential_store_error";
    case AuthErrorKind::Network: return "network_error";
    case AuthErrorKind::Api: return "api_error";
  }
  return "unknown_error";
}

std::string AuthError::display() const {
  const std::string prefix(code());
  switch (kind) {
    case AuthErrorKind::NotAuthenticated:
      return prefix + ": Please sign in with your Talvex account before launching the game.";
    case AuthErrorKind::SessionExpired:
      return prefix + ": Your session has expired or was revoked. Please sign in again.";
    case AuthErrorKind::LoginTimeout:
      return prefix + ": Browser sign-in timed out after waiting for callback.";
    case AuthErrorKind::LoginCancelled:
      return prefix + ": Browser sign-in was cancelled.";
    case AuthErrorKind::InvalidState:
      return prefix + ": OIDC callback state verification failed.";
    case AuthErrorKind::InvalidNonce:
      return prefix + ": OIDC ID token nonce verification failed.";
    case AuthErrorKind::ProviderError:
      // With message "access_denied" and description "User refused" this gives "provider_error:
      // access_denied (User refused)"; without a description the parentheses are left out too.
      return prefix + ": " + message + (description ? " (" + *description + ")" : std::string());
    case AuthErrorKind::CredentialStore:
      return prefix + ": " + store_error.display();
    case AuthErrorKind::Api:
      // The status stands between the code and the colon here, so a reader of the text must end
      // the code at the space, not at the colon.
      return prefix + " (" + std::to_string(status) + "): " + message;
    default:
      // The remaining kinds show their message unchanged, so whoever creates the error words it
      // for the user.
      return prefix + ": " + message;
  }
}

}  // namespace auth
