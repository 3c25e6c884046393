// AuthError: the one error type of sign-in and session handling. Its display text always starts
// with a machine-readable code and a colon; commands hand exactly that text to the interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "credential_store/error.hpp"

namespace auth {

using credential_store::CredentialStoreError;

enum class AuthErrorKind {
  NotAuthenticated,
  SessionExpired,
  MfaRequired,
  Forbidden,
  RealmClosed,
  RateLimited,
  LoginTimeout,
  LoginCancelled,
  InvalidState,
  InvalidNonce,
  InvalidIdToken,
  InvalidCallback,
  ProviderError,
  InvalidConfig,
  BrowserOpenFailed,
  LoopbackBindFailed,
  CredentialStore,
  Network,
  Api,
};

struct AuthError {
  AuthErrorKind kind = AuthErrorKind::NotAuthenticated;
  // The message payload; for ProviderError the provider's `error` value.
  std::string message;
  // ProviderError only: the provider's error description, when it sent one.
  std::optional<std::string> description;
  // Api only: the HTTP status.
  std::uint16_t status = 0;
  // CredentialStore only.
  CredentialStoreError store_error;

  static AuthError not_authenticated() { return {AuthErrorKind::NotAuthenticated}; }
  static AuthError session_expired() { return {AuthErrorKind::SessionExpired}; }
  static AuthError login_timeout() { return {AuthErrorKind::LoginTimeout}; }
  static AuthError login_cancelled() { return {AuthErrorKind::LoginCancelled}; }
  static AuthError invalid_state() { return {AuthErrorKind::InvalidState}; }
  static AuthError invalid_nonce() { return {AuthErrorKind::InvalidNonce}; }
  static AuthError with_message(AuthErrorKind kind, std::string message) { return {kind, std::move(message)}; }
  static AuthError mfa_required(std::string m) { return with_message(AuthErrorKind::MfaRequired, std::move(m)); }
  static AuthError forbidden(std::string m) { return with_message(AuthErrorKind::Forbidden, std::move(m)); }
  static AuthError realm_closed(std::string m) { return with_message(AuthErrorKind::RealmClosed, std::move(m)); }
  static AuthError rate_limited(std::string m) { return with_message(AuthErrorKind::RateLimited, std::move(m)); }
  static AuthError invalid_id_token(std::string m) { return with_message(AuthErrorKind::InvalidIdToken, std::move(m)); }
  static AuthError invalid_callback(std::string m) { return with_message(AuthErrorKind::InvalidCallback, std::move(m)); }
  static AuthError invalid_config(std::string m) { return with_message(AuthErrorKind::InvalidConfig, std::move(m)); }
  static AuthError browser_open_failed(std::string m) {
    return with_message(AuthErrorKind::BrowserOpenFailed, std::move(m));
  }
  static AuthError loopback_bind_failed(std::string m) {
    return with_message(AuthErrorKind::LoopbackBindFailed, std::move(m));
  }
  static AuthError network(std::string m) { return with_message(AuthErrorKind::Network, std::move(m)); }
  static AuthError provider_error(std::string error, std::optional<std::string> description) {
    AuthError e{AuthErrorKind::ProviderError, std::move(error)};
    e.description = std::move(description);
    return e;
  }
  static AuthError api(std::uint16_t status, std::string message) {
    AuthError e{AuthErrorKind::Api, std::move(message)};
    e.status = status;
    return e;
  }
  static AuthError credential_store(CredentialStoreError error) {
    AuthError e{AuthErrorKind::CredentialStore};
    e.store_error = std::move(error);
    return e;
  }

  // "not_authenticated", "api_error", ...
  std::string_view code() const;
  // The full text shown to the interface, for example "api_error (502): Bad gateway".
  std::string display() const;

  friend bool operator==(const AuthError&, const AuthError&) = default;
};

}  // namespace auth
