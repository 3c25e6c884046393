// LauncherAuthService against the local stack's identity provider and game API: handoff codes
// and their refusals, renewal timing and concurrency, sign-out and cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "auth/service/launcher_auth_service.hpp"
#include "core/time.hpp"
#include "crash_report/redaction.hpp"
#include "scripted_provider.hpp"
#include "stack.hpp"

namespace auth {
namespace {

using namespace std::chrono_literals;
using credential_store::CredentialStorageKind;
using credential_store::CredentialStoreError;
using credential_store::StoreResult;
using talvex::testing::shared_stack;

// An in-memory store that can hold every call at a gate until the test opens it.
class GatedStore final : public credential_store::CredentialStorePort {
 public:
  // The gate comes before the lock: pass_gate takes mutex_ itself, and locking a std::mutex twice
  // on one thread is undefined behaviour. The load and delete calls keep the same order.
  StoreResult<CredentialStorageKind> save_refresh_token(const std::string& token) override {
    pass_gate();
    std::lock_guard lock(mutex_);
    token_ = token;
    ++saves_;
    return CredentialStorageKind::Keyring;
  }
  StoreResult<std::optional<std::string>> load_refresh_token() override {
    pass_gate();
    std::lock_guard lock(mutex_);
    return token_;
  }
  StoreResult<void> delete_refresh_token() override {
    pass_gate();
    std::lock_guard lock(mutex_);
    token_.reset();
    return {};
  }
  bool is_persistent() const override { return true; }

  void close_gate() {
    std::lock_guard lock(mutex_);
    gate_open_ = false;
  }
  void open_gate() {
    {
      std::lock_guard lock(mutex_);
      gate_open_ = true;
    }
    changed_.notify_all();
  }
  bool wait_for_waiter() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [this] { return waiting_ > 0; });
  }
  // The refresh token inside the stored record.
  std::optional<std::string> token() {
    std::lock_guard lock(mutex_);
    if (!token_) return std::nullopt;
    auto decoded = decode_stored_refresh_token(*token_);
    if (!decoded) return std::nullopt;
    return decoded->token;
  }
  std::optional<std::string> record() {
    std::lock_guard lock(mutex_);
    return token_;
  }
  int saves() {
    std::lock_guard lock(mutex_);
    return saves_;
  }

 private:
  // One condition variable serves both directions: this notify tells wait_for_waiter that a call
  // has arrived, and the wait then releases mutex_ until open_gate. Both sides use notify_all,
  // since notify_one could wake a thread whose condition has not changed.
  void pass_gate() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return gate_open_; });
    --waiting_;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool gate_open_ = true;
  int waiting_ = 0;
  int saves_ = 0;
  std::optional<std::string> token_;
};

// A key that is not in the counts reads as zero. The check is needed because indexing a const JSON
// object with a missing key is undefined behaviour.
int count(const nlohmann::json& state, const std::string& key) {
  const auto& counts = state["counts"];
  return counts.contains(key) ? counts[key].get<int>() : 0;
}
int idp_count(const std::string& key) { return count(shared_stack().control("idp", "state"), key); }
int api_handoffs(const std::string& realm) {
  return count(shared_stack().control("api", "state"), "POST /realms/" + realm + "/api/v1/auth/launcher-handoff");
}
int grants(const std::string& type, const std::string& outcome) {
  const auto state = shared_stack().control("idp", "state");
  const auto& all = state["grants"];
  return all.contains(type) ? all[type][outcome].get<int>() : 0;
}

class AuthServiceTest : public ::testing::Test {
 protected:
  // The stack is shared between tests, so its state is reset first; this is what lets tests expect
  // absolute counts, such as exactly one refresh grant.
  void SetUp() override {
    shared_stack().control("idp", "reset", nlohmann::json::object());
    shared_stack().control("idp", "mode", {{"accessTokenTtl", 300}});
    shared_stack().control("api", "reset", nlohmann::json::object());
    config_ = OidcAuthConfig::defaults();
    config_.issuer_url = shared_stack().url("idp");
    config_.api_resource = shared_stack().url("api");
    // The lambda reads the clock values on each call, so a test can move time after the service is
    // built. An offset_ of 270 puts the service 270 seconds ahead and lets it keep ticking; a
    // nonzero frozen_ overrides it. Both are atomic because service calls also run on other
    // threads.
    service_ = std::make_unique<LauncherAuthService>(runtime_, config_, store_, [this] {
      const std::int64_t frozen = frozen_.load();
      return frozen != 0 ? frozen : core::unix_seconds(core::now_utc()) + offset_.load();
    });
  }

  // Blocks the calling thread until the task is done, so a test that needs two operations at once
  // wraps run in std::async.
  template <class T>
  T run(runtime::Task<T> task) {
    return runtime_.block_on(std::move(task));
  }

  // Starts a sign-in; answers the future of its result once the browser callback saw the URL.
  std::future<AuthResult<AuthSessionDto>> begin_login(std::string& url_out) {
    // A promise can only be moved; holding it through a shared_ptr makes the callback copyable and
    // keeps the promise alive until the last copy is gone.
    auto url = std::make_shared<std::promise<std::string>>();
    auto url_seen = url->get_future();
    auto result = std::async(std::launch::async, [this, url] {
      return run(service_->start_login(std::nullopt, std::nullopt, [url](const std::string& u) -> AuthResult<void> {
        url->set_value(u);
        return {};
      }));
    });
    EXPECT_EQ(url_seen.wait_for(10s), std::future_status::ready);
    url_out = url_seen.get();
    // A future from std::async blocks in its destructor until the call ends, so a test has to
    // complete or cancel the sign-in before letting go of it.
    return result;
  }

  // Plays both sides: start_login waits for the redirect on its own thread while the stack signs
  // the account in at the URL, and only then is the result collected. A failure is recorded and
  // answered with an empty session, so callers that need a field such as user assert on it first.
  AuthSessionDto sign_in(const std::string& account = "alice") {
    std::string url;
    auto result = begin_login(url);
    const auto report = shared_stack().sign_in(url, account);
    EXPECT_TRUE(report.value("ok", false)) << report.dump();
    auto session = result.get();
    EXPECT_TRUE(session) << session.error().display();
    return session ? *session : AuthSessionDto{};
  }

  std::string handoff_outcome(const std::string& api_url, const std::string& realm) {
    auto handoff = run(service_->request_launcher_handoff(api_url, realm));
    return handoff ? "code " + std::to_string(handoff->expires_in_seconds) : handoff.error().display();
  }

  runtime::Runtime runtime_{4};
  std::shared_ptr<GatedStore> store_ = std::make_shared<GatedStore>();
  std::atomic<std::int64_t> offset_{0};
  std::atomic<std::int64_t> frozen_{0};  // when set, the service's clock reads exactly this
  OidcAuthConfig config_;
  // Declared last so that it is destroyed first, while the runtime, the store and the clock values
  // its lambda reads still exist.
  std::unique_ptr<LauncherAuthService> service_;
};

TEST_F(AuthServiceTest, HandoffCodeForTheLiveRealmIsTheOneTheApiIssued) {
  const AuthSessionDto session = sign_in();
  ASSERT_TRUE(session.user);
  auto handoff = run(service_->request_launcher_handoff("  " + shared_stack().url("apiLive") + "/ ", " LIVE "));
  ASSERT_TRUE(handoff) << handoff.error().display();
  EXPECT_EQ(handoff->expires_in_seconds, 30u);
  const auto issued = shared_stack().control("api", "state")["issued"];
  ASSERT_FALSE(issued.empty());
  EXPECT_EQ(issued[0]["code"], handoff->code);
  EXPECT_EQ(issued[0]["realm"], "live");
  EXPECT_EQ(issued[0]["sub"], "alice");
  // The code may come back bare in the client's log or crash report: it is hidden there.
  EXPECT_EQ(crash_report::redact_sensitive_text("client got " + handoff->code + "."), "client got <REDACTED>.");
}

TEST_F(AuthServiceTest, HandoffRefusalsCarryTheApiMessages) {
  // Not the default alice: her sign-in counts as multi-factor and would pass the requireMfa case.
  sign_in("bob");
  const std::string live = shared_stack().url("apiLive");
  struct Case {
    nlohmann::json mode;
    const char* expected;
  };
  const Case cases[] = {
      {{{"requireMfa", true}}, "mfa_required: This realm requires multi-factor authentication"},
      {{{"mode", "forbidden"}}, "forbidden: This account may not enter the realm"},
      {{{"mode", "rate_limited"}}, "rate_limited: Too many handoff requests, try again in a minute"},
      {{{"mode", "closed"}}, "realm_closed: Realm live is closed for maintenance"},
      {{{"mode", "server_error"}}, "api_error (500): The game API failed unexpectedly"},
      {{{"mode", "empty_code"}}, "api_error (502): Empty handoff code returned by API"},
      {{{"mode", "invalid_payload"}}, "api_error (502): Invalid launcher-handoff payload: missing field `handoffCode`"},
  };
  for (const auto& c : cases) {
    shared_stack().control("api", "reset", nlohmann::json::object());
    // The case table is const, so the realm is added to a copy. Limiting the mode to live is what
    // gives the last check, on the test realm, its meaning.
    nlohmann::json mode = c.mode;
    mode["realm"] = "live";
    shared_stack().control("api", "mode", mode);
    EXPECT_EQ(handoff_outcome(live, "live"), c.expected) << mode.dump();
  }
  // The test realm was left alone throughout.
  EXPECT_EQ(handoff_outcome(shared_stack().url("apiTest"), "test"), "code 30");
}

TEST_F(AuthServiceTest, MfaRequirementIsMetByAnOtpSignIn) {
  shared_stack().control("api", "mode", {{"realm", "live"}, {"requireMfa", true}});
  const AuthSessionDto session = sign_in("alice");
  ASSERT_TRUE(session.user);
  EXPECT_TRUE(session.user->mfa_verified);
  EXPECT_EQ(handoff_outcome(shared_stack().url("api"), "live"), "code 30");
}

TEST_F(AuthServiceTest, HandoffRefusedTwiceAsExpiredRenewsOnceThenSignsOut) {
  sign_in();
  shared_stack().control("api", "mode", {{"realm", "live"}, {"mode", "unauthorized"}});
  const int renewals_before = grants("refresh_token", "success");
  // The API goes on refusing, so the retry with the renewed token fails as well: two handoff
  // requests with one renewal between them, then the session is ended instead of a third try.
  EXPECT_EQ(handoff_outcome(shared_stack().url("api"), "live"),
            "session_expired: Your session has expired or was revoked. Please sign in again.");
  EXPECT_EQ(api_handoffs("live"), 2);
  EXPECT_EQ(grants("refresh_token", "success") - renewals_before, 1);
  EXPECT_FALSE(store_->token());  // the stored refresh token went with the session
  auto after = run(service_->get_session(std::nullopt, std::nullopt));
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, AuthSessionDto::signed_out());
}

TEST_F(AuthServiceTest, HandoffForAnotherApiIsRefusedBeforeAnyRequest) {
  sign_in();
  EXPECT_EQ(handoff_outcome("https://api.elsewhere.example/realms/live", "live"),
            "invalid_config: API base URL 'https://api.elsewhere.example' does not match OIDC audience resource '" +
                shared_stack().url("api") + "'");
  EXPECT_EQ(handoff_outcome(shared_stack().url("api"), "staging"),
            "invalid_config: Unsupported realm 'staging'; expected 'live' or 'test'");
  EXPECT_EQ(api_handoffs("live"), 0);
}

TEST_F(AuthServiceTest, RenewsOnlyWithinSixtySecondsOfExpiry) {
  const AuthSessionDto session = sign_in();
  ASSERT_TRUE(session.expires_at_epoch_secs);
  const std::int64_t expires = *session.expires_at_epoch_secs;
  const int tokens_before = idp_count("POST /token");

  // The service's clock stands still at each instant: a slow run must not tick it over the margin.
  frozen_ = expires - 61;
  auto early = run(service_->get_session(std::nullopt, std::nullopt));
  ASSERT_TRUE(early);
  EXPECT_EQ(early->expires_at_epoch_secs, expires);
  EXPECT_EQ(idp_count("POST /token"), tokens_before);

  // The margin is inclusive: with 61 seconds left the session came back unchanged and no token
  // request was made, with exactly 60 left it is renewed.
  frozen_ = expires - 60;
  auto renewed = run(service_->get_session(std::nullopt, std::nullopt));
  ASSERT_TRUE(renewed) << renewed.error().display();
  EXPECT_EQ(idp_count("POST /token"), tokens_before + 1);
  EXPECT_GT(*renewed->expires_at_epoch_secs, expires);
  EXPECT_EQ(renewed->user, session.user);
}

TEST_F(AuthServiceTest, TwoCallersOfAnExpiringSessionShareOneRenewal) {
  const AuthSessionDto session = sign_in();
  // Puts the clock 30 seconds before expiry, inside the margin. For a token expiring at 1000 with
  // the real time at 700, offset_ becomes 270 and the service reads 970.
  offset_ = *session.expires_at_epoch_secs - 30 - core::unix_seconds(core::now_utc());
  const int tokens_before = idp_count("POST /token");
  auto first = std::async(std::launch::async, [this] { return run(service_->get_session(std::nullopt, std::nullopt)); });
  auto second = std::async(std::launch::async, [this] { return run(service_->get_session(std::nullopt, std::nullopt)); });
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->authenticated && b->authenticated);
  EXPECT_EQ(a->expires_at_epoch_secs, b->expires_at_epoch_secs);
  // Has to hold whether the calls overlap or run in turn: the one that comes second must find the
  // session already renewed. A second renewal would show here as tokens_before + 2.
  EXPECT_EQ(idp_count("POST /token"), tokens_before + 1);
  EXPECT_EQ(grants("refresh_token", "success"), 1);
}

// What a restart waits for: a renewal in flight ends, its rotated token stored, before settle does.
TEST_F(AuthServiceTest, SettleWaitsForARenewalInFlight) {
  const AuthSessionDto session = sign_in();
  const auto before = store_->token();
  offset_ = *session.expires_at_epoch_secs - core::unix_seconds(core::now_utc());
  store_->close_gate();
  auto renewal = std::async(std::launch::async, [this] { return run(service_->get_session(std::nullopt, std::nullopt)); });
  ASSERT_TRUE(store_->wait_for_waiter());  // the renewal holds the session, stopped at the store
  auto settled = std::async(std::launch::async, [this] { run(service_->settle()); });
  EXPECT_EQ(settled.wait_for(300ms), std::future_status::timeout);
  store_->open_gate();
  EXPECT_EQ(settled.wait_for(10s), std::future_status::ready);
  EXPECT_NE(store_->token(), before);  // rotated and stored by then
  auto renewed = renewal.get();
  ASSERT_TRUE(renewed) << renewed.error().display();
  EXPECT_TRUE(renewed->authenticated);
}

TEST_F(AuthServiceTest, RenewalWithARevokedRefreshTokenSignsOut) {
  const AuthSessionDto session = sign_in();
  const auto refresh_token = store_->token();
  ASSERT_TRUE(refresh_token);
  // Revoke it behind the launcher's back, as another device's sign-out would.
  talvex::testing::run_command({"curl", "-sS", "-X", "POST", shared_stack().url("idp") + "/token/revocation", "-d",
                                "client_id=talvex-launcher", "--data-urlencode", "token=" + *refresh_token});
  // Moves the clock exactly to expiry, so the next get_session has to renew before it can answer.
  offset_ = *session.expires_at_epoch_secs - core::unix_seconds(core::now_utc());
  auto after = run(service_->get_session(std::nullopt, std::nullopt));
  ASSERT_TRUE(after) << after.error().display();
  // A refresh token the provider rejects is final: the caller gets a signed-out session rather
  // than an error, and the stored token is dropped.
  EXPECT_EQ(*after, AuthSessionDto::signed_out());
  EXPECT_EQ(grants("refresh_token", "error"), 1);
  EXPECT_FALSE(store_->token());
}

TEST_F(AuthServiceTest, RenewalFailingOtherwiseKeepsTheSession) {
  const AuthSessionDto session = sign_in();
  offset_ = *session.expires_at_epoch_secs - core::unix_seconds(core::now_utc());
  shared_stack().control("idp", "mode", {{"token", "unavailable"}});
  // Unlike a rejection, an unavailable provider says nothing about the token, so the caller gets
  // the error and the stored token stays for a later attempt.
  auto failed = run(service_->get_session(std::nullopt, std::nullopt));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "api_error (503): temporarily_unavailable");
  EXPECT_TRUE(store_->token());

  shared_stack().control("idp", "mode", {{"token", "ok"}});
  auto renewed = run(service_->get_session(std::nullopt, std::nullopt));
  ASSERT_TRUE(renewed) << renewed.error().display();
  EXPECT_TRUE(renewed->authenticated);
}

// Any script in the web view may name an issuer: the stored refresh token never goes there.
TEST_F(AuthServiceTest, AnotherIssuerReceivesNoRefreshTokenAndTheStoredOneSurvives) {
  const AuthSessionDto session = sign_in();
  offset_ = *session.expires_at_epoch_secs - core::unix_seconds(core::now_utc());
  const auto stored = store_->record();
  ASSERT_TRUE(stored);
  // This provider refuses everything with invalid_grant, the OAuth answer for a refresh token that
  // is no longer valid. Had the token been sent here, the request would be listed and the stored
  // record could have been dropped as revoked.
  talvex::testing::ScriptedProvider elsewhere(
      [](const talvex::testing::RecordedRequest&) { return talvex::testing::ScriptedReply{400, R"({"error":"invalid_grant"})"}; });

  auto other = run(service_->get_session(elsewhere.url(), std::nullopt));
  ASSERT_TRUE(other) << other.error().display();
  EXPECT_EQ(*other, AuthSessionDto::signed_out());
  // The right issuer with a foreign resource is kept apart in the same way.
  auto other_resource = run(service_->get_session(shared_stack().url("idp"), std::string("https://api.elsewhere.example")));
  ASSERT_TRUE(other_resource) << other_resource.error().display();
  EXPECT_EQ(*other_resource, AuthSessionDto::signed_out());
  EXPECT_EQ(store_->record(), stored);

  // Signing out while the other issuer is named revokes at the token's own provider.
  ASSERT_TRUE(run(service_->get_session(elsewhere.url(), shared_stack().url("api"))));
  const int revocations = idp_count("POST /token/revocation");
  ASSERT_TRUE(run(service_->logout(std::nullopt)));
  EXPECT_EQ(idp_count("POST /token/revocation"), revocations + 1);
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_FALSE(store_->record());
}

// Signing in at one provider replaces the stored grant of another: that grant is revoked there.
TEST_F(AuthServiceTest, ASignInReplacingAnotherIssuersGrantRevokesIt) {
  talvex::testing::ScriptedProvider elsewhere(
      [](const talvex::testing::RecordedRequest&) { return talvex::testing::ScriptedReply{200, ""}; });
  ASSERT_TRUE(store_->save_refresh_token(
      encode_stored_refresh_token({"rt-elsewhere", {elsewhere.url(), shared_stack().url("api")}})));
  sign_in();
  const auto requests = elsewhere.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/token/revocation");
  EXPECT_EQ(requests[0].form.at("token"), "rt-elsewhere");
  EXPECT_NE(store_->token(), "rt-elsewhere");
}

TEST_F(AuthServiceTest, SignOutRevokesAtTheProviderAndForgetsTheToken) {
  sign_in();
  // Copied before signing out, because logout clears the store and the token is needed for the
  // reuse attempt below.
  const auto refresh_token = store_->token();
  ASSERT_TRUE(refresh_token);
  const int revocations_before = idp_count("POST /token/revocation");
  auto logged_out = run(service_->logout(std::nullopt));
  ASSERT_TRUE(logged_out) << logged_out.error().display();
  EXPECT_EQ(idp_count("POST /token/revocation"), revocations_before + 1);
  EXPECT_FALSE(store_->token());
  // The provider no longer honours the refresh token.
  const auto reuse = talvex::testing::run_command(
      {"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", shared_stack().url("idp") + "/token", "-d",
       "grant_type=refresh_token&client_id=talvex-launcher", "--data-urlencode", "refresh_token=" + *refresh_token,
       "--data-urlencode", "resource=" + shared_stack().url("api")});
  EXPECT_EQ(reuse.output, "400");
  auto after = run(service_->get_session(std::nullopt, std::nullopt));
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->authenticated);
}

TEST_F(AuthServiceTest, CancelAfterTheCodeExchangeRevokesTheFreshRefreshToken) {
  // A restore holds the session lock while its store call waits at the gate, so the sign-in
  // finishes its code exchange and then has to wait for the lock.
  store_->close_gate();
  auto restore = std::async(std::launch::async, [this] { return run(service_->get_session(std::nullopt, std::nullopt)); });
  // The sign-in may only start once the restore is parked inside its store call; otherwise the
  // sign-in could take the lock first and finish.
  ASSERT_TRUE(store_->wait_for_waiter());

  std::string url;
  auto login = begin_login(url);
  const int revocations_before = idp_count("POST /token/revocation");
  EXPECT_TRUE(shared_stack().sign_in(url, "alice").value("ok", false));
  // The provider's count of successful code grants is the sign that the exchange is over. 200
  // tries with 25 ms between them allow it roughly five seconds.
  for (int i = 0; i < 200 && grants("authorization_code", "success") == 0; ++i) std::this_thread::sleep_for(25ms);
  ASSERT_EQ(grants("authorization_code", "success"), 1);

  // Cancelling comes before opening the gate. The other way round, the sign-in could get the lock
  // and store its token before the cancellation arrives.
  service_->cancel_login();
  store_->open_gate();
  auto cancelled = login.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().display(), "login_cancelled: Browser sign-in was cancelled.");
  EXPECT_EQ(idp_count("POST /token/revocation"), revocations_before + 1);
  EXPECT_EQ(store_->saves(), 0);
  auto restored = restore.get();
  ASSERT_TRUE(restored);
  EXPECT_FALSE(restored->authenticated);
}

TEST_F(AuthServiceTest, ANewerSignInCancelsTheWaitingOne) {
  std::string first_url;
  auto first = begin_login(first_url);
  std::string second_url;
  auto second = begin_login(second_url);
  // No browser visits the first URL, so it is the start of the second sign-in that ends this one.
  auto first_result = first.get();
  ASSERT_FALSE(first_result);
  EXPECT_EQ(first_result.error().display(), "login_cancelled: Browser sign-in was cancelled.");
  EXPECT_NE(first_url, second_url);
  // The first sign-in's end left the second one's pending entry alone: it can still be cancelled.
  service_->cancel_login();
  auto second_result = second.get();
  ASSERT_FALSE(second_result);
  EXPECT_EQ(second_result.error().display(), "login_cancelled: Browser sign-in was cancelled.");
}

TEST_F(AuthServiceTest, ASignInWithoutARefreshTokenForgetsTheStoredOneAndEndsAtExpiry) {
  config_.scopes = "openid profile email groups";  // no offline_access: the provider issues no refresh token
  // Rebuilt so that the service works with the narrower scopes; the one from SetUp was created
  // with the defaults.
  service_ = std::make_unique<LauncherAuthService>(runtime_, config_, store_,
                                                   [this] { return core::unix_seconds(core::now_utc()) + offset_.load(); });
  // Stands for an earlier session's token, so that the empty store after the sign-in proves a
  // deletion and not just a missing save.
  ASSERT_TRUE(store_->save_refresh_token("left-over-token"));
  const AuthSessionDto session = sign_in();
  EXPECT_TRUE(session.authenticated);
  EXPECT_FALSE(session.persisted_in_keyring);
  EXPECT_FALSE(store_->token());

  // Sixty seconds before expiry a renewal is due, and with no refresh token the session ends there
  // and then, although the access token has a minute left.
  offset_ = *session.expires_at_epoch_secs - 60 - core::unix_seconds(core::now_utc());
  auto expired = run(service_->get_session(std::nullopt, std::nullopt));
  ASSERT_TRUE(expired);
  EXPECT_EQ(*expired, AuthSessionDto::signed_out());
  auto handoff = run(service_->request_launcher_handoff(shared_stack().url("api"), "live"));
  ASSERT_FALSE(handoff);
  EXPECT_EQ(handoff.error().display(),
            "not_authenticated: Please sign in with your Talvex account before launching the game.");
}

TEST_F(AuthServiceTest, ShortCallbackTimeoutEndsTheSignIn) {
  OidcAuthConfig quick = config_;
  quick.callback_timeout = 300ms;
  // Built without a clock, since only the callback timeout matters. The URL callback reports
  // success but visits nothing, so no redirect can arrive.
  LauncherAuthService service(runtime_, quick, store_);
  auto result = run(service.start_login(std::nullopt, std::nullopt, [](const std::string&) -> AuthResult<void> { return {}; }));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "login_timeout: Browser sign-in timed out after waiting for callback.");
}

TEST_F(AuthServiceTest, BrowserCallbackFailureEndsTheSignInBeforeAnyWait) {
  // The callback's own error comes back unchanged, and the sign-in does not wait for a redirect
  // that no browser can deliver.
  auto result = run(service_->start_login(std::nullopt, std::nullopt, [](const std::string&) -> AuthResult<void> {
    return core::fail(AuthError::browser_open_failed("Could not open system browser: no opener"));
  }));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "browser_open_failed: Could not open system browser: no opener");
}

}  // namespace
}  // namespace auth
