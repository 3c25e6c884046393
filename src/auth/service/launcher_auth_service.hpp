// LauncherAuthService: the one object that knows whether the player is signed in. It runs the
// browser sign-in over the loopback receiver, keeps the session in memory, renews it with the
// refresh token, restores it after a restart from the credential store, signs out, and obtains
// one-time handoff codes for the game client.
//
// A refresh token is only ever sent to the issuer, and for the resource, it was issued by and
// for (TokenOrigin): the stored one carries both, and a renewal or restore at another issuer or
// resource answers signed out without sending it and leaves it stored.
//
// Locks: `session_lock_` (asynchronous, may be held across requests and store calls) serialises
// every change of the session and configuration and every store call. The config and session
// reader-writer locks and the pending-login mutex only guard copies and replacements. Order: the
// session lock before the others; the config write lock may enclose the session write lock; the
// pending-login mutex is never held together with another lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "auth/loopback/pages.hpp"
#include "auth/oidc/config.hpp"
#include "auth/oidc/records.hpp"
#include "auth/service/provider_requests.hpp"
#include "auth/service/stored_refresh_token.hpp"
#include "credential_store/credential_store.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace auth {

inline constexpr std::int64_t kRenewalMarginSecs = 60;
inline constexpr std::int64_t kDefaultAccessTokenLifetimeSecs = 900;

struct AuthSessionState {
  std::string access_token;
  AuthUserDto user;
  std::optional<std::string> refresh_token;
  std::int64_t expires_at = 0;  // seconds since 1970, UTC
  bool persisted_in_keyring = false;
  TokenOrigin origin;  // where the refresh token may be used
};

// Receives the authorization URL; an error ends the sign-in.
using BrowserCallback = std::function<AuthResult<void>(const std::string& authorization_url)>;
// Current UTC time in whole seconds since 1970.
using UnixClock = std::function<std::int64_t()>;

class LauncherAuthService {
 public:
  LauncherAuthService(runtime::Runtime& runtime, OidcAuthConfig config,
                      std::shared_ptr<credential_store::CredentialStorePort> store, UnixClock clock = {});

  runtime::Task<AuthResult<OidcAuthConfig>> resolve_effective_config(std::optional<std::string> issuer_override,
                                                                     std::optional<std::string> api_override);
  // `page_locale`: the interface's locale tag, for the pages the browser shows at the end.
  runtime::Task<AuthResult<AuthSessionDto>> start_login(std::optional<std::string> issuer_override,
                                                        std::optional<std::string> api_override,
                                                        BrowserCallback open_browser, std::string page_locale = {});
  // Fires the pending sign-in's token, if any; that sign-in ends with LoginCancelled.
  void cancel_login();
  runtime::Task<AuthResult<AuthSessionDto>> get_session(std::optional<std::string> issuer_override,
                                                        std::optional<std::string> api_override);
  // A session valid for more than the renewal margin, renewing when needed (or when the session
  // still holds `rejected_access_token`).
  runtime::Task<AuthResult<AuthSessionState>> ensure_valid_session(OidcAuthConfig config,
                                                                   std::optional<std::string> rejected_access_token);
  runtime::Task<AuthResult<void>> logout(std::optional<std::string> issuer_override);
  // Completes once no renewal, sign-in commit or sign-out holds the session: a process that is
  // about to go away (a restart) waits here, so that a refresh token the provider just rotated is
  // stored before it ends.
  runtime::Task<void> settle();
  runtime::Task<AuthResult<LauncherHandoff>> request_launcher_handoff(std::string api_base_url, std::string realm);

  OidcAuthConfig config() const;

  // Whether a sign-in survives a restart: false while the credential store keeps the token in
  // memory only, and then why.
  bool remembers_sign_in() const { return store_->is_persistent(); }
  std::string credential_store_unavailable_reason() const { return store_->unavailable_reason(); }

 private:
  struct PendingLogin {
    runtime::CancellationToken token;
    std::uint64_t generation = 0;
  };
  // What the browser step of a sign-in produced, and what the code exchange needs with it.
  struct AuthorizationGrant {
    std::string code;
    std::string redirect_uri;
    std::string verifier;
    std::string nonce;
  };

  // Sign-in steps: browser and redirect, code exchange, then the commit under the session lock.
  runtime::Task<AuthResult<AuthorizationGrant>> obtain_authorization_code(const OidcAuthConfig& config,
                                                                          const runtime::CancellationToken& cancel,
                                                                          const BrowserCallback& open_browser,
                                                                          loopback::PageLanguage language);
  runtime::Task<AuthResult<TokenEndpointResponse>> exchange_code(const OidcAuthConfig& config,
                                                                 const AuthorizationGrant& grant,
                                                                 const runtime::CancellationToken& cancel);
  runtime::Task<AuthResult<AuthSessionDto>> commit_login(const OidcAuthConfig& config, const TokenEndpointResponse& answer,
                                                         const std::string& nonce,
                                                         const runtime::CancellationToken& cancel);
  // Revokes a refresh token the failed sign-in received (so no grant outlives it), then fails.
  runtime::Task<AuthResult<AuthSessionDto>> fail_revoking(const OidcAuthConfig& config,
                                                          const std::optional<std::string>& refresh_token,
                                                          AuthError error);

  // Renewal steps; the caller holds the session lock.
  runtime::Task<AuthResult<AuthSessionState>> renew_locked(const OidcAuthConfig& config,
                                                           std::optional<AuthSessionState> current);
  // The newest refresh token issued for `origin`: one a failed renewal left behind, else the
  // session's, else the stored one. None when there is none for that origin.
  runtime::Task<AuthResult<std::optional<BoundRefreshToken>>> refresh_token_for_locked(
      const TokenOrigin& origin, const std::optional<AuthSessionState>& current);
  runtime::Task<AuthResult<AuthUserDto>> resolve_refreshed_user(const OidcAuthConfig& config,
                                                                const TokenEndpointResponse& answer,
                                                                const std::optional<AuthUserDto>& earlier,
                                                                std::int64_t now);
  // Caller holds the session lock.
  runtime::Task<void> clear_local_session_locked();

  PendingLogin begin_pending_login();
  std::optional<PendingLogin> take_pending_login();
  void cancel_pending_login();
  std::optional<AuthSessionState> session_copy() const;
  void set_session(std::optional<AuthSessionState> session);
  std::int64_t now() const { return clock_(); }

  runtime::Task<AuthResult<credential_store::CredentialStorageKind>> save_refresh_token_blocking(
      BoundRefreshToken token);
  runtime::Task<AuthResult<std::optional<BoundRefreshToken>>> load_refresh_token_blocking();
  runtime::Task<AuthResult<void>> delete_refresh_token_blocking();

  runtime::Runtime& runtime_;
  ProviderRequests requests_;
  std::shared_ptr<credential_store::CredentialStorePort> store_;
  UnixClock clock_;

  mutable std::shared_mutex config_mutex_;
  OidcAuthConfig config_;
  mutable std::shared_mutex session_mutex_;
  std::optional<AuthSessionState> session_;
  runtime::AsyncMutex session_lock_;
  // Guarded by the session lock: a refresh token a renewal received and could not finish with
  // (the user could not be resolved, the store failed). The provider has replaced the one it
  // rotated away, which must never be sent again (reuse revokes the whole grant).
  std::optional<BoundRefreshToken> carried_refresh_token_;
  std::mutex pending_mutex_;
  std::optional<PendingLogin> pending_;
  std::atomic<std::uint64_t> next_generation_{1};
};

// The authentication service's HTTP client, or one with library defaults if it cannot be built.
std::shared_ptr<http::Client> make_auth_http_client();

}  // namespace auth
