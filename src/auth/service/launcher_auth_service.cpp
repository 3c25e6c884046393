#include "auth/service/launcher_auth_service.hpp"

#include <limits>

#include "auth/loopback/receiver.hpp"
#include "auth/oidc/claims.hpp"
#include "auth/oidc/pkce.hpp"
#include "core/time.hpp"

namespace auth {
namespace {

using credential_store::CredentialStorageKind;
using credential_store::CredentialStoreError;
using credential_store::StoreResult;

std::int64_t system_unix_seconds() { return core::unix_seconds(core::now_utc()); }

// now + the answer's lifetime (900 s when missing or 0), saturating at the largest value.
std::int64_t expiry_after(std::int64_t now, const std::optional<std::uint64_t>& expires_in) {
  // A lifetime of 0 is treated like a missing one; otherwise the token would count as expired at
  // once and every call would renew it.
  const std::uint64_t lifetime = (expires_in && *expires_in >= 1) ? *expires_in
                                                                  : static_cast<std::uint64_t>(kDefaultAccessTokenLifetimeSecs);
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // For a non-negative now, kMax - now cannot overflow: with now at kMax - 10, a lifetime of 900
  // exceeds 10 and the answer is kMax. A negative now needs just the next check, which keeps the
  // cast in range.
  if (now >= 0 && lifetime > static_cast<std::uint64_t>(kMax - now)) return kMax;
  if (lifetime > static_cast<std::uint64_t>(kMax)) return kMax;
  return now + static_cast<std::int64_t>(lifetime);
}

// The record for the interface: the access and refresh tokens are deliberately not among the
// fields copied.
AuthSessionDto session_dto(const AuthSessionState& session) {
  AuthSessionDto dto;
  dto.authenticated = true;
  dto.user = session.user;
  dto.expires_at_epoch_secs = session.expires_at;
  dto.persisted_in_keyring = session.persisted_in_keyring;
  return dto;
}

AuthError worker_failed(const std::string& reason) {
  return AuthError::credential_store(CredentialStoreError::backend("Keyring worker task failed: " + reason));
}

// Runs one store call on the blocking pool; a failure of the worker itself is a backend error.
template <class F>
auto run_store_blocking(runtime::Runtime& runtime, F call)
    -> runtime::Task<AuthResult<typename std::invoke_result_t<F&>::value_type>> {
  using Value = typename std::invoke_result_t<F&>::value_type;
  try {
    auto result = co_await runtime::spawn_blocking(runtime, std::move(call));
    if (!result) co_return core::fail(AuthError::credential_store(std::move(result).error()));
    // A void result has no value to move out, so success has to be built anew.
    if constexpr (std::is_void_v<Value>) {
      co_return AuthResult<void>();
    } else {
      co_return std::move(*result);
    }
  } catch (const std::exception& e) {
    co_return core::fail(worker_failed(e.what()));
  } catch (...) {
    co_return core::fail(worker_failed("unknown failure"));
  }
}

// redirect_uri must repeat the one sent in the authorization URL, and the verifier must be the one
// whose challenge was sent there, or the provider refuses the code. The resource is stripped
// exactly as it was for that URL.
core::url::FormPairs code_exchange_fields(const OidcAuthConfig& config, const std::string& code,
                                          const std::string& redirect_uri, const std::string& verifier) {
  return {{"grant_type", "authorization_code"},
          {"client_id", config.client_id},
          {"code", code},
          {"redirect_uri", redirect_uri},
          {"code_verifier", verifier},
          {"resource", std::string(strip_trailing_slashes(config.api_resource))}};
}

core::url::FormPairs renewal_fields(const OidcAuthConfig& config, const std::string& refresh_token) {
  return {{"grant_type", "refresh_token"},
          {"client_id", config.client_id},
          {"refresh_token", refresh_token},
          {"resource", std::string(strip_trailing_slashes(config.api_resource))}};
}

// The two kinds that mean "nobody is signed in". get_session answers them with a signed-out
// record, while network or store trouble stays an error.
bool is_signed_out_error(const AuthError& error) {
  return error.kind == AuthErrorKind::NotAuthenticated || error.kind == AuthErrorKind::SessionExpired;
}

}  // namespace

// Tries the sign-in options first, then the library's defaults with both timeouts set to 0. The
// result is null when neither client can be created.
std::shared_ptr<http::Client> make_auth_http_client() {
  if (auto client = http::Client::create(auth_http_client_options())) return std::move(*client);
  http::ClientOptions library_defaults;
  library_defaults.connect_timeout = http::Millis(0);
  library_defaults.total_timeout = http::Millis(0);
  auto fallback = http::Client::create(library_defaults);
  return fallback ? std::move(*fallback) : nullptr;
}

// An empty clock selects the system clock. The credential store is not read here; a stored refresh
// token is first looked for when a session has to be renewed or ended.
LauncherAuthService::LauncherAuthService(runtime::Runtime& runtime, OidcAuthConfig config,
                                         std::shared_ptr<credential_store::CredentialStorePort> store,
                                         UnixClock clock)
    : runtime_(runtime),
      requests_(runtime, make_auth_http_client()),
      store_(std::move(store)),
      clock_(clock ? std::move(clock) : UnixClock(system_unix_seconds)),
      config_(std::move(config)) {}

// Answers a copy, so a caller can work with one consistent configuration across awaits without
// holding the mutex.
OidcAuthConfig LauncherAuthService::config() const {
  std::shared_lock lock(config_mutex_);
  return config_;
}

// A snapshot that may be outdated as soon as it is returned. Code that decides on it and then
// changes the session must hold session_lock_ around both steps.
std::optional<AuthSessionState> LauncherAuthService::session_copy() const {
  std::shared_lock lock(session_mutex_);
  return session_;
}

void LauncherAuthService::set_session(std::optional<AuthSessionState> session) {
  std::unique_lock lock(session_mutex_);
  session_ = std::move(session);
}

std::optional<LauncherAuthService::PendingLogin> LauncherAuthService::take_pending_login() {
  // Taking and emptying happen under one lock, so two cancellers cannot both obtain the same
  // entry.
  std::lock_guard lock(pending_mutex_);
  return std::exchange(pending_, std::nullopt);
}

// Registers a new sign-in in place of any older one, which is then cancelled: the newest sign-in
// wins. The generation number lets each sign-in recognise its own entry later.
LauncherAuthService::PendingLogin LauncherAuthService::begin_pending_login() {
  PendingLogin login{runtime::CancellationToken(), next_generation_.fetch_add(1)};
  std::optional<PendingLogin> previous;
  {
    std::lock_guard lock(pending_mutex_);
    previous = std::exchange(pending_, login);
  }
  // Cancelled after the mutex is released, because the older sign-in that wakes up locks the same
  // mutex in its cleanup.
  if (previous) previous->token.cancel();
  return login;
}

void LauncherAuthService::cancel_pending_login() {
  if (auto pending = take_pending_login()) pending->token.cancel();
}

// Does not wait for session_lock_, so a sign-in can be cancelled while a renewal or a store call
// is in progress.
void LauncherAuthService::cancel_login() { cancel_pending_login(); }

// ---- store wrappers ----

// The store calls are bound to named lambdas before they go to the coroutine: g++ 12 destroys a
// lambda temporary passed to a coroutine inside co_await twice.
runtime::Task<AuthResult<CredentialStorageKind>> LauncherAuthService::save_refresh_token_blocking(
    BoundRefreshToken token) {
  // The job owns its text and a share of the store, so it depends on neither this coroutine's
  // parameter nor the service's own pointer.
  auto call = [store = store_, text = encode_stored_refresh_token(token)] { return store->save_refresh_token(text); };
  co_return co_await run_store_blocking(runtime_, std::move(call));
}

runtime::Task<AuthResult<std::optional<BoundRefreshToken>>> LauncherAuthService::load_refresh_token_blocking() {
  auto call = [store = store_]() -> StoreResult<std::optional<BoundRefreshToken>> {
    auto loaded = store->load_refresh_token();
    if (!loaded) return core::fail(std::move(loaded).error());
    if (!*loaded || (*loaded)->empty()) return std::optional<BoundRefreshToken>();
    return decode_stored_refresh_token(**loaded);
  };
  co_return co_await run_store_blocking(runtime_, std::move(call));
}

runtime::Task<AuthResult<void>> LauncherAuthService::delete_refresh_token_blocking() {
  auto call = [store = store_] { return store->delete_refresh_token(); };
  co_return co_await run_store_blocking(runtime_, std::move(call));
}

// The caller must hold session_lock_. Memory is emptied before the store call is awaited, so a
// reader on the lock-free path of ensure_valid_session does not pick up the ended session in the
// meantime. A failed delete is dropped because the callers already have an error of their own to
// return.
runtime::Task<void> LauncherAuthService::clear_local_session_locked() {
  set_session(std::nullopt);
  carried_refresh_token_.reset();
  auto ignored = co_await delete_refresh_token_blocking();
  (void)ignored;
}

// ---- configuration ----

runtime::Task<AuthResult<OidcAuthConfig>> LauncherAuthService::resolve_effective_config(
    std::optional<std::string> issuer_override, std::optional<std::string> api_override) {
  // Overrides are judged before any lock is taken. Without one, the configuration is copied at
  // once and the call does not wait for a running renewal.
  auto accepted = accept_overrides(issuer_override, api_override);
  if (!accepted) co_return core::fail(std::move(accepted).error());
  if (!accepted->any()) co_return config();

  // Waits for a renewal or commit in progress; otherwise it could put its session back after the
  // session was dropped here.
  auto guard = co_await session_lock_.lock();
  bool changed = false;
  OidcAuthConfig copy;
  {
    std::unique_lock config_lock(config_mutex_);
    // An override equal to the current value is not a change, so the interface can pass the same
    // URLs on each call without ending the session.
    if (accepted->issuer_url && *accepted->issuer_url != config_.issuer_url) {
      config_.issuer_url = *accepted->issuer_url;
      changed = true;
    }
    if (accepted->api_resource && *accepted->api_resource != config_.api_resource) {
      config_.api_resource = *accepted->api_resource;
      changed = true;
    }
    // Done while config_mutex_ is still held, so whoever reads the new configuration finds the old
    // session gone. The lock order is session_lock_, config_mutex_, session_mutex_; taking them
    // the other way round elsewhere could deadlock.
    if (changed) set_session(std::nullopt);  // the stored refresh token is kept
    copy = config_;
  }
  // A sign-in under way was started with the old configuration. session_lock_ is still held, so
  // one waiting in commit_login sees the cancellation when it gets the lock.
  if (changed) cancel_pending_login();
  co_return copy;
}

// ---- sign-in ----

runtime::Task<AuthResult<AuthSessionDto>> LauncherAuthService::start_login(std::optional<std::string> issuer_override,
                                                                          std::optional<std::string> api_override,
                                                                          BrowserCallback open_browser,
                                                                          std::string page_locale) {
  auto config = co_await resolve_effective_config(std::move(issuer_override), std::move(api_override));
  if (!config) co_return core::fail(std::move(config).error());

  const PendingLogin login = begin_pending_login();
  // However the sign-in ends, it removes its own pending entry (never a newer sign-in's).
  struct PendingCleanup {
    LauncherAuthService& service;
    std::uint64_t generation;
    ~PendingCleanup() {
      std::lock_guard lock(service.pending_mutex_);
      if (service.pending_ && service.pending_->generation == generation) service.pending_.reset();
    }
  } cleanup{*this, login.generation};

  auto grant = co_await obtain_authorization_code(*config, login.token, open_browser,
                                                  loopback::page_language_for(page_locale));
  if (!grant) co_return core::fail(std::move(grant).error());
  auto answer = co_await exchange_code(*config, *grant, login.token);
  if (!answer) co_return core::fail(std::move(answer).error());
  co_return co_await commit_login(*config, *answer, grant->nonce, login.token);
}

runtime::Task<AuthResult<LauncherAuthService::AuthorizationGrant>> LauncherAuthService::obtain_authorization_code(
    const OidcAuthConfig& config, const runtime::CancellationToken& cancel, const BrowserCallback& open_browser,
    loopback::PageLanguage language) {
  // The redirect URI names the receiver's port, so the listener is bound before the URL is built.
  auto listener = loopback::bind_loopback_receiver(co_await asio::this_coro::executor);
  if (!listener) co_return core::fail(std::move(listener).error());

  // A provider that names itself in its authorization responses must do so in this one too.
  const bool issuer_required = co_await requests_.issuer_in_authorization_response(config);
  const PkcePair pkce = generate_pkce_pair();
  const std::string state = generate_opaque_secret(32);
  AuthorizationGrant grant{{}, listener->redirect_uri, pkce.verifier, generate_opaque_secret(32)};
  auto url = build_authorization_url(config, grant.redirect_uri, state, grant.nonce, pkce.challenge);
  if (!url) co_return core::fail(std::move(url).error());
  if (auto opened = open_browser(*url); !opened) co_return core::fail(opened.error());

  auto code = co_await loopback::await_loopback_authorization_code(runtime_, std::move(*listener), state, cancel,
                                                                   config.callback_timeout,
                                                                   token_origin(config).issuer, issuer_required, language);
  if (!code) co_return core::fail(std::move(code).error());
  grant.code = std::move(*code);
  co_return grant;
}

runtime::Task<AuthResult<TokenEndpointResponse>> LauncherAuthService::exchange_code(
    const OidcAuthConfig& config, const AuthorizationGrant& grant, const runtime::CancellationToken& cancel) {
  auto exchanged = co_await requests_.post_token_endpoint(
      config, code_exchange_fields(config, grant.code, grant.redirect_uri, grant.verifier), cancel);
  // A failure that coincides with cancelling is reported as the cancellation. An answer that
  // arrived despite it is passed on, so that commit_login can revoke the refresh token in it.
  if (exchanged.cancelled || (!exchanged.result && cancel.is_cancelled())) {
    co_return core::fail(AuthError::login_cancelled());
  }
  if (!exchanged.result) co_return core::fail(exchanged.result.error().to_auth_error());
  co_return std::move(*exchanged.result);
}

namespace {

// The signed-in user from a sign-in's token answer: its ID token must be there and pass.
AuthResult<AuthUserDto> user_from_sign_in(const OidcAuthConfig& config, const TokenEndpointResponse& answer,
                                          const std::string& nonce, std::int64_t issued_at) {
  if (!answer.id_token) {
    return core::fail(AuthError::invalid_id_token("Token response did not include an id_token"));
  }
  auto claims = validate_id_token_claims(*answer.id_token, config.issuer_url, config.client_id, nonce, issued_at);
  if (!claims) return core::fail(std::move(claims).error());
  // Only the amr list is used from the access token here; an opaque token simply adds nothing.
  const AccessClaims access = decode_access_claims_and_amr(answer.access_token);
  // No earlier user is given: a new sign-in may be another person, whose missing fields must not
  // be filled from the last one.
  return extract_user_from_claims(*claims, access.amr, std::nullopt);
}

}  // namespace

runtime::Task<AuthResult<AuthSessionDto>> LauncherAuthService::commit_login(const OidcAuthConfig& config,
                                                                           const TokenEndpointResponse& answer,
                                                                           const std::string& nonce,
                                                                           const runtime::CancellationToken& cancel) {
  const std::int64_t issued_at = now();
  auto user = user_from_sign_in(config, answer, nonce, issued_at);
  if (!user) {
    AuthError error = std::move(user).error();
    co_return co_await fail_revoking(config, answer.refresh_token, std::move(error));
  }

  auto guard = co_await session_lock_.lock();
  if (cancel.is_cancelled()) {
    guard.unlock();
    AuthError cancelled = AuthError::login_cancelled();
    co_return co_await fail_revoking(config, answer.refresh_token, std::move(cancelled));
  }

  const TokenOrigin origin = token_origin(config);
  // The grant this sign-in replaces, when it belongs to another issuer or resource: overwriting
  // it would leave it alive at its provider.
  std::optional<BoundRefreshToken> replaced;
  if (auto loaded = co_await load_refresh_token_blocking(); loaded && *loaded && (*loaded)->origin != origin) {
    replaced = std::move(*loaded);
  }
  bool persisted = false;
  if (answer.refresh_token) {
    BoundRefreshToken issued{*answer.refresh_token, origin};
    auto saved = co_await save_refresh_token_blocking(std::move(issued));
    if (!saved) {
      guard.unlock();
      AuthError error = std::move(saved).error();
      co_return co_await fail_revoking(config, answer.refresh_token, std::move(error));
    }
    persisted = *saved == CredentialStorageKind::Keyring;
  } else {
    auto deleted = co_await delete_refresh_token_blocking();
    if (!deleted) co_return core::fail(deleted.error());
  }

  AuthSessionState session;
  session.access_token = answer.access_token;
  session.user = std::move(*user);
  session.refresh_token = answer.refresh_token;
  session.expires_at = expiry_after(issued_at, answer.expires_in);
  session.persisted_in_keyring = persisted;
  session.origin = origin;
  const AuthSessionDto dto = session_dto(session);
  carried_refresh_token_.reset();
  set_session(std::move(session));
  guard.unlock();
  if (replaced) {
    OidcAuthConfig issuer_of_token = config;
    issuer_of_token.issuer_url = replaced->origin.issuer;
    co_await requests_.revoke_refresh_token_best_effort(issuer_of_token, replaced->token);
  }
  co_return dto;
}

runtime::Task<AuthResult<AuthSessionDto>> LauncherAuthService::fail_revoking(
    const OidcAuthConfig& config, const std::optional<std::string>& refresh_token, AuthError error) {
  // The outcome of the revocation does not matter to the caller, who gets the original error
  // either way.
  if (refresh_token) co_await requests_.revoke_refresh_token_best_effort(config, *refresh_token);
  co_return core::fail(std::move(error));
}

// ---- session upkeep ----

runtime::Task<void> LauncherAuthService::settle() {
  auto guard = co_await session_lock_.lock();
}

runtime::Task<AuthResult<AuthSessionState>> LauncherAuthService::ensure_valid_session(
    OidcAuthConfig config, std::optional<std::string> rejected_access_token) {
  // The usual case, answered without session_lock_. The comparison is strict: a token with exactly
  // the margin left is renewed. A caller whose token was refused skips this, since the expiry time
  // says nothing about a refusal.
  if (!rejected_access_token) {
    const std::int64_t at = now();
    auto current = session_copy();
    if (current && current->expires_at > at + kRenewalMarginSecs) co_return std::move(*current);
  }

  auto guard = co_await session_lock_.lock();
  // Time and session are read afresh, because another caller may have renewed during the wait.
  // Without this second look, waiting callers would renew one after another.
  const std::int64_t at = now();
  auto current = session_copy();
  if (current && (!rejected_access_token || current->access_token != *rejected_access_token) &&
      current->expires_at > at + kRenewalMarginSecs) {
    co_return std::move(*current);  // renewed by someone else meanwhile
  }
  co_return co_await renew_locked(config, std::move(current));
}

runtime::Task<AuthResult<std::optional<BoundRefreshToken>>> LauncherAuthService::refresh_token_for_locked(
    const TokenOrigin& origin, const std::optional<AuthSessionState>& current) {
  using Found = std::optional<BoundRefreshToken>;
  // Newest token first: a carried one comes from a renewal that did not complete, so the session
  // and possibly the store still hold its predecessor. The store comes last because it needs a
  // blocking call. Comparing the origin keeps a token from being sent to an issuer, or used for a
  // resource, it was not issued for.
  if (carried_refresh_token_ && carried_refresh_token_->origin == origin) co_return Found(carried_refresh_token_);
  if (current && current->refresh_token && current->origin == origin) {
    co_return Found(BoundRefreshToken{*current->refresh_token, origin});
  }
  auto loaded = co_await load_refresh_token_blocking();
  if (!loaded) co_return core::fail(std::move(loaded).error());
  if (*loaded && (*loaded)->origin == origin) co_return std::move(*loaded);
  co_return Found();  // nothing stored, or a token of another issuer or resource: it stays stored
}

runtime::Task<AuthResult<AuthSessionState>> LauncherAuthService::renew_locked(const OidcAuthConfig& config,
                                                                            std::optional<AuthSessionState> current) {
  const TokenOrigin origin = token_origin(config);
  auto refresh = co_await refresh_token_for_locked(origin, current);
  if (!refresh) co_return core::fail(std::move(refresh).error());
  if (!*refresh) {
    // No usable token for this origin: the session in memory ends, but the store is left
    // untouched.
    set_session(std::nullopt);
    co_return core::fail(AuthError::not_authenticated());
  }

  auto renewed = co_await requests_.post_token_endpoint(config, renewal_fields(config, (*refresh)->token));
  if (!renewed.result) {
    const TokenEndpointFailure& failure = renewed.result.error();
    // These two statuses are taken as the provider refusing the refresh token, so the session ends
    // here. Any other failure, such as a lost connection or a 503, leaves session and token in
    // place for another attempt.
    if (failure.status == 400 || failure.status == 401) {
      co_await clear_local_session_locked();
      co_return core::fail(AuthError::session_expired());
    }
    co_return core::fail(failure.to_auth_error());
  }
  const TokenEndpointResponse& answer = *renewed.result;

  // From here on the provider has replaced the old token: whatever fails below, the next renewal
  // must send the new one.
  const BoundRefreshToken kept{answer.refresh_token.value_or((*refresh)->token), origin};
  // Remembered before the save is tried, so a failing store does not lose the new token. If the
  // provider sent none, the old token stays in use and nothing has to be carried.
  if (answer.refresh_token) carried_refresh_token_ = kept;
  auto saved = co_await save_refresh_token_blocking(kept);
  if (!saved) co_return core::fail(std::move(saved).error());

  const std::int64_t issued_at = now();
  std::optional<AuthUserDto> earlier;
  if (current) earlier = current->user;
  auto user = co_await resolve_refreshed_user(config, answer, earlier, issued_at);
  if (!user) {
    // Other identity errors keep the previous session and the saved refresh token, so a later call
    // can renew again.
    if (user.error().kind == AuthErrorKind::SessionExpired) {
      // Someone else's ID token: this session ends, and the grant that answered goes too.
      co_await clear_local_session_locked();
      co_await requests_.revoke_refresh_token_best_effort(config, kept.token);
    }
    co_return core::fail(std::move(user).error());
  }

  AuthSessionState session;
  session.access_token = answer.access_token;
  session.user = std::move(*user);
  session.refresh_token = kept.token;
  session.expires_at = expiry_after(issued_at, answer.expires_in);
  session.persisted_in_keyring = *saved == CredentialStorageKind::Keyring;
  session.origin = origin;
  // Safe to drop only now that the session about to be published holds the same token.
  carried_refresh_token_.reset();
  set_session(session);
  co_return session;
}

runtime::Task<AuthResult<AuthUserDto>> LauncherAuthService::resolve_refreshed_user(
    const OidcAuthConfig& config, const TokenEndpointResponse& answer, const std::optional<AuthUserDto>& earlier,
    std::int64_t now_secs) {
  // Identity sources in order: the new ID token, the user already known, the provider's user info,
  // and finally the claims of a JWT access token.
  const AccessClaims access = decode_access_claims_and_amr(answer.access_token);
  if (answer.id_token) {
    // No nonce is expected, because a renewal does not start with an authorization request that
    // could have carried one.
    auto claims = validate_id_token_claims(*answer.id_token, config.issuer_url, config.client_id, std::nullopt, now_secs);
    if (!claims) co_return core::fail(std::move(claims).error());
    auto user = extract_user_from_claims(*claims, access.amr, earlier);
    // A renewal speaks for the person who signed in (OpenID Connect Core 12.2).
    if (user && earlier && user->sub != earlier->sub) co_return core::fail(AuthError::session_expired());
    co_return user;
  }
  if (earlier) {
    AuthUserDto user = *earlier;
    // An answer without amr leaves the earlier list standing. If the list was "pwd" and the new
    // token says "pwd" and "otp", mfa_verified becomes true; it is recomputed so that it always
    // matches the list.
    if (!access.amr.empty()) user.amr = access.amr;
    user.mfa_verified = amr_has_otp(user.amr);
    co_return user;
  }
  // Reached when no user is in memory, for example after a restart with a stored refresh token. If
  // the request fails, the access token's own claims are tried.
  if (auto info = co_await requests_.fetch_user_info(config, answer.access_token)) {
    co_return extract_user_from_claims(*info, access.amr, std::nullopt);
  }
  if (access.claims) co_return extract_user_from_claims(*access.claims, access.amr, std::nullopt);
  co_return core::fail(AuthError::invalid_id_token("Unable to resolve user identity from refresh response"));
}

runtime::Task<AuthResult<AuthSessionDto>> LauncherAuthService::get_session(std::optional<std::string> issuer_override,
                                                                          std::optional<std::string> api_override) {
  auto config = co_await resolve_effective_config(std::move(issuer_override), std::move(api_override));
  if (!config) co_return core::fail(std::move(config).error());
  auto session = co_await ensure_valid_session(std::move(*config), std::nullopt);
  if (session) co_return session_dto(*session);
  // Being signed out is an ordinary answer for the interface, not a failure.
  if (is_signed_out_error(session.error())) co_return AuthSessionDto::signed_out();
  co_return core::fail(std::move(session).error());
}

// ---- sign-out ----

runtime::Task<AuthResult<void>> LauncherAuthService::logout(std::optional<std::string> issuer_override) {
  auto config = co_await resolve_effective_config(std::move(issuer_override), std::nullopt);
  if (!config) co_return core::fail(std::move(config).error());
  // Cancelled before waiting for the lock, so a sign-in that is about to commit sees it and does
  // not create a session after the sign-out.
  cancel_pending_login();

  auto guard = co_await session_lock_.lock();
  std::optional<AuthSessionState> previous;
  {
    std::unique_lock lock(session_mutex_);
    // The session disappears from memory at once; the local copy is kept for its refresh token and
    // origin.
    previous = std::exchange(session_, std::nullopt);
  }
  // The newest token of the grant; revoking it ends the whole grant.
  std::optional<BoundRefreshToken> refresh_token = std::exchange(carried_refresh_token_, std::nullopt);
  // Same preference as in a renewal: carried, then session, then store. The origin is not compared
  // with the configuration, because the token is revoked at its own issuer. A failing load does
  // not stop the sign-out.
  if (!refresh_token && previous && previous->refresh_token) {
    refresh_token = BoundRefreshToken{*previous->refresh_token, previous->origin};
  } else if (!refresh_token) {
    if (auto loaded = co_await load_refresh_token_blocking(); loaded) refresh_token = std::move(*loaded);
  }
  // The result is held back until after the revocation, and the lock is released before that
  // request goes out.
  auto deleted = co_await delete_refresh_token_blocking();
  guard.unlock();
  // Revoked where it was issued: an issuer override names where to sign in next, not where the
  // old token may go. A token that could not be deleted is revoked all the same.
  if (refresh_token) {
    OidcAuthConfig issuer_of_token = *config;
    issuer_of_token.issuer_url = refresh_token->origin.issuer;
    co_await requests_.revoke_refresh_token_best_effort(issuer_of_token, refresh_token->token);
  }
  if (!deleted) co_return core::fail(deleted.error());
  co_return AuthResult<void>();
}

// ---- launcher handoff ----

runtime::Task<AuthResult<LauncherHandoff>> LauncherAuthService::request_launcher_handoff(std::string api_base_url,
                                                                                        std::string realm) {
  auto base = normalize_api_base_url(api_base_url);
  if (!base) co_return core::fail(std::move(base).error());
  auto canonical_realm = validate_realm(realm);
  if (!canonical_realm) co_return core::fail(std::move(canonical_realm).error());

  const OidcAuthConfig current = config();
  const std::string audience(strip_trailing_slashes(current.api_resource));
  // Both sides have lost their trailing slashes, so plain comparison is enough. The access token
  // was requested for this resource and is not sent to any other base.
  if (*base != audience) {
    co_return core::fail(AuthError::invalid_config("API base URL '" + *base +
                                                   "' does not match OIDC audience resource '" + audience + "'"));
  }
  // The realm comes from the argument, not from the URL: a base ending in "/realms/test" with
  // realm "live" leads to "/realms/live/...".
  const std::string url = *base + "/realms/" + *canonical_realm + "/api/v1/auth/launcher-handoff";

  auto session = co_await ensure_valid_session(current, std::nullopt);
  if (!session) co_return core::fail(std::move(session).error());
  auto handoff = co_await requests_.send_handoff_request(url, session->access_token);
  // Success and all errors but an expired session are final; a second request would not help them.
  if (handoff || handoff.error().kind != AuthErrorKind::SessionExpired) co_return handoff;

  // The API refused the token as expired: renew once (unless someone else already did) and retry.
  session = co_await ensure_valid_session(current, session->access_token);
  if (!session) co_return core::fail(std::move(session).error());
  const std::string retried_token = session->access_token;
  handoff = co_await requests_.send_handoff_request(url, retried_token);
  if (handoff || handoff.error().kind != AuthErrorKind::SessionExpired) co_return handoff;

  auto guard = co_await session_lock_.lock();
  const auto latest = session_copy();
  // After two refusals the session is given up, but only if it still holds the refused token. One
  // put in place by a renewal or sign-in during the request survives.
  if (latest && latest->access_token == retried_token) co_await clear_local_session_locked();
  co_return core::fail(AuthError::session_expired());
}

}  // namespace auth
