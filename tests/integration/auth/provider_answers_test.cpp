// LauncherAuthService against a provider of the test's own (ScriptedProvider): answers a real
// provider does not give, and the request each step sends.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "auth/service/launcher_auth_service.hpp"
#include "core/time.hpp"
#include "core/url/url.hpp"
#include "scripted_provider.hpp"
#include "stack.hpp"

namespace auth {
namespace {

using credential_store::CredentialStorageKind;
using credential_store::CredentialStoreError;
using credential_store::StoreResult;
using talvex::testing::RecordedRequest;
using talvex::testing::ScriptedProvider;
using talvex::testing::ScriptedReply;
using talvex::testing::unsigned_jwt;

class MemoryStore final : public credential_store::CredentialStorePort {
 public:
  std::atomic<int> failing_saves{0};  // this many next saves fail

  StoreResult<CredentialStorageKind> save_refresh_token(const std::string& token) override {
    // A failing save returns before text_ is touched, so the previously stored token survives, as
    // it would with a full disk.
    if (failing_saves > 0) {
      --failing_saves;
      return core::fail(CredentialStoreError::backend("disk full"));
    }
    std::lock_guard lock(mutex_);
    text_ = token;
    // Reported as Keyring, matching is_persistent(), so the service sees a lasting store rather
    // than the memory fallback.
    return CredentialStorageKind::Keyring;
  }
  // An empty store is a success holding nullopt, not an error.
  StoreResult<std::optional<std::string>> load_refresh_token() override { return text(); }
  StoreResult<void> delete_refresh_token() override {
    std::lock_guard lock(mutex_);
    text_.reset();
    return {};
  }
  bool is_persistent() const override { return true; }

  std::optional<std::string> text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  void put(const BoundRefreshToken& token) { ASSERT_TRUE(save_refresh_token(encode_stored_refresh_token(token))); }
  std::optional<std::string> token() {
    auto stored = text();
    if (!stored) return std::nullopt;
    auto decoded = decode_stored_refresh_token(*stored);
    if (!decoded) return std::nullopt;
    return decoded->token;
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> text_;
};

std::int64_t wall_clock() { return core::unix_seconds(core::now_utc()); }

class ProviderAnswersTest : public ::testing::Test {
 protected:
  ProviderAnswersTest()
      : provider_([this](const RecordedRequest& request) {
          std::lock_guard lock(script_mutex_);
          if (request.path == "/token" && !token_answers_.empty()) {
            ScriptedReply reply = token_answers_.front();
            token_answers_.erase(token_answers_.begin());
            return reply;
          }
          if (request.path == "/token" && sign_in_answer_) {
            core::Json claims{{"iss", provider_.url()}, {"aud", config_.client_id}, {"exp", wall_clock() + 3600},
                              {"sub", "alice"}};
            if (*sign_in_answer_) claims["nonce"] = nonce_;
            return tokens("rt-orphan", unsigned_jwt(core::to_json_compact(claims)));
          }
          if (request.path == "/me") return me_answer_;
          if (request.path == "/.well-known/openid-configuration" && discovery_answer_) return *discovery_answer_;
          return ScriptedReply{200, "{}"};
        }) {
    config_ = OidcAuthConfig::defaults();
    config_.issuer_url = provider_.url();
    config_.api_resource = "https://api.scripted.test";
    service_ = std::make_unique<LauncherAuthService>(runtime_, config_, store_,
                                                     [this] { return wall_clock() + offset_.load(); });
  }

  template <class T>
  T run(runtime::Task<T> task) {
    // Blocks the test thread until the task has finished, so recorded requests and the store can
    // be checked right after it returns.
    return runtime_.block_on(std::move(task));
  }

  // Sign-in code exchanges get tokens for alice whose ID token carries the sign-in's nonce or not.
  void answer_sign_in(bool with_nonce) {
    std::lock_guard lock(script_mutex_);
    sign_in_answer_ = with_nonce;
  }

  void answer_token_requests(std::vector<ScriptedReply> replies) {
    std::lock_guard lock(script_mutex_);
    token_answers_ = std::move(replies);
  }

  // An empty issuer stands for this provider's own URL; naming another one yields a token that
  // differs only in where it claims to come from.
  std::string id_token(const std::string& sub, const std::string& issuer = {}) const {
    return unsigned_jwt(core::to_json_compact(core::Json{{"iss", issuer.empty() ? provider_.url() : issuer},
                                                         {"aud", config_.client_id},
                                                         {"exp", wall_clock() + 3600},
                                                         {"sub", sub},
                                                         {"email", sub + "@scripted.test"}}));
  }
  // Without `id` the id_token member is absent altogether, not null. The access token is derived
  // from the refresh token: "rt-2" comes with "at-for-rt-2".
  static ScriptedReply tokens(const std::string& refresh_token, const std::optional<std::string>& id = std::nullopt) {
    core::Json body{{"access_token", "at-for-" + refresh_token}, {"expires_in", 300}, {"refresh_token", refresh_token}};
    if (id) body["id_token"] = *id;
    return {200, core::to_json_compact(body)};
  }

  // The refresh tokens the token endpoint received, in order.
  std::vector<std::string> renewals_sent() const {
    std::vector<std::string> sent;
    for (const auto& request : provider_.requests()) {
      // A code exchange uses the same path without a refresh token and is listed as "". An empty
      // list therefore means that no token request of either kind arrived.
      if (request.path == "/token") sent.push_back(request.form.count("refresh_token") ? request.form.at("refresh_token") : "");
    }
    return sent;
  }

  // Moves the clock past the session's renewal margin.
  void expire() { offset_ += 300; }

  std::mutex script_mutex_;
  std::vector<ScriptedReply> token_answers_;
  std::optional<bool> sign_in_answer_;
  std::optional<ScriptedReply> discovery_answer_;
  std::string nonce_;  // of the latest sign-in
  ScriptedReply me_answer_{401, R"({"error":"invalid_token"})"};
  ScriptedProvider provider_;
  runtime::Runtime runtime_{2};
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  std::atomic<std::int64_t> offset_{0};
  OidcAuthConfig config_;
  // Declared last so that it is destroyed first, while the runtime, store and provider it works
  // with still exist.
  std::unique_ptr<LauncherAuthService> service_;
};

TEST_F(ProviderAnswersTest, ARestoreWhoseAnswerHasNoIdTokenTakesTheUserFromMe) {
  store_->put({"rt-1", token_origin(config_)});
  // No ID token is passed, so the user can only come from the /me answer set below.
  answer_token_requests({tokens("rt-2")});
  me_answer_ = {200, R"({"sub":"alice-sub","email":"alice@scripted.test","email_verified":true,"name":"Alice"})"};
  auto session = run(service_->get_session(std::nullopt, std::nullopt));
  ASSERT_TRUE(session) << session.error().display();
  ASSERT_TRUE(session->user);
  EXPECT_EQ(session->user->sub, "alice-sub");
  EXPECT_EQ(session->user->email, "alice@scripted.test");
  EXPECT_TRUE(session->user->email_verified);
  EXPECT_EQ(renewals_sent(), std::vector<std::string>{"rt-1"});
  const auto requests = provider_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].form.at("resource"), "https://api.scripted.test");
  EXPECT_EQ(requests[1].method + " " + requests[1].path, "GET /me");
  EXPECT_EQ(store_->token(), "rt-2");
}

// Answers that cannot be read fail the renewal as an invalid answer (502): no byte of the body
// reaches the error text, an oversized one is cut off at 1 MiB, and the session can try again.
TEST_F(ProviderAnswersTest, UnreadableTokenAnswersLeakNothingAndStopAtTheCap) {
  // The truncated body is 54 bytes long and ends inside a string, so the parser reports byte 55,
  // one past the end. The error text may name that position but must not quote the body.
  const struct {
    const char* name;
    ScriptedReply reply;
    std::string error;
  } cases[] = {
      {"truncated", {200, R"({"access_token":"at-SECRET","refresh_token":"rt-SECRET)"},
       "api_error (502): Invalid token endpoint JSON: syntax error while parsing value - invalid string: missing "
       "closing quote at byte 55"},
      {"oversized", {200, R"({"access_token":")", 64u << 20},
       "api_error (502): Invalid token endpoint JSON: response body is larger than the limit of 1048576 bytes"},
  };
  // Stored once for both cases: neither failure may replace it, so the second case starts from the
  // same token.
  store_->put({"rt-1", token_origin(config_)});
  for (const auto& c : cases) {
    answer_token_requests({c.reply});
    auto failed = run(service_->get_session(std::nullopt, std::nullopt));
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error().display(), c.error) << c.name;
    EXPECT_EQ(failed.error().display().find("SECRET"), std::string::npos) << c.name;
    EXPECT_EQ(store_->token(), "rt-1") << c.name;
  }
  // The client stopped reading near the cap: of 64 MiB offered, only what the socket buffers
  // held beyond the first MiB went out.
  const auto streamed = provider_.wait_for_stream_end();
  ASSERT_TRUE(streamed);
  // More than 1048576 bytes shows that the client read up to its cap; staying under 16 MiB leaves
  // room for buffers yet is far from the full 64.
  EXPECT_GT(*streamed, 1u << 20);
  EXPECT_LT(*streamed, 16u << 20);
}

// Once the provider rotated the refresh token, the replaced one is never sent again, whatever
// step of that renewal failed afterwards.
TEST_F(ProviderAnswersTest, RotationThenFailureThenRenewalSendsTheNewToken) {
  const struct {
    const char* name;
    bool store_fails;
    std::string error;
  } cases[] = {
      {"id token from another issuer", false,
       "invalid_id_token: Issuer mismatch: expected '" + provider_.url() + "', got 'https://other.example'"},
      {"store failure", true, "credential_store_error: Credential storage backend failure: disk full"},
  };
  for (const auto& c : cases) {
    store_->put({"rt-1", token_origin(config_)});
    // The first reply rotates the token and then fails in a later step, the second serves the
    // retry.
    answer_token_requests({tokens("rt-2", id_token("alice", c.store_fails ? "" : "https://other.example")),
                           tokens("rt-3", id_token("alice"))});
    // Set after put(), which saves too. The single failure hits the save of rt-2, so the save of
    // rt-3 goes through.
    store_->failing_saves = c.store_fails ? 1 : 0;
    // The provider keeps its requests across the cases, so positions are counted from here.
    const std::size_t before = renewals_sent().size();
    auto failed = run(service_->get_session(std::nullopt, std::nullopt));
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error().display(), c.error) << c.name;

    auto renewed = run(service_->get_session(std::nullopt, std::nullopt));
    ASSERT_TRUE(renewed) << c.name << ": " << renewed.error().display();
    EXPECT_TRUE(renewed->authenticated);
    const auto sent = renewals_sent();
    ASSERT_EQ(sent.size(), before + 2) << c.name;
    EXPECT_EQ(sent[before], "rt-1") << c.name;
    // In the store failure case the store still holds rt-1 at this point, so rt-2 can only come
    // from what the service remembered in memory.
    EXPECT_EQ(sent[before + 1], "rt-2") << c.name;
    EXPECT_EQ(store_->token(), "rt-3") << c.name;
    // Drops the session, so that the next case restores from its own rt-1 instead of continuing
    // with rt-3.
    ASSERT_TRUE(run(service_->logout(std::nullopt)));
  }
}

TEST_F(ProviderAnswersTest, ARenewalWithAnotherSubjectEndsTheSession) {
  store_->put({"rt-1", token_origin(config_)});
  // The first answer fixes the session's subject as alice; the second is valid in itself and
  // differs only in the subject.
  answer_token_requests({tokens("rt-2", id_token("alice")), tokens("rt-3", id_token("mallory"))});
  auto first = run(service_->get_session(std::nullopt, std::nullopt));
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->user->sub, "alice");

  // Without this the session would still be current, and get_session would have no reason to ask
  // for the second answer.
  expire();
  auto second = run(service_->get_session(std::nullopt, std::nullopt));
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(*second, AuthSessionDto::signed_out());
  EXPECT_FALSE(store_->text());
  // The grant that answered for someone else is revoked, with the token it just issued.
  const auto requests = provider_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().path, "/token/revocation");
  EXPECT_EQ(requests.back().form.at("token"), "rt-3");
}

TEST_F(ProviderAnswersTest, AnUnreachableProviderIsANetworkErrorAndKeepsTheStoredToken) {
  OidcAuthConfig unreachable = config_;
  unreachable.issuer_url = "http://127.0.0.1:1";  // nothing listens on port 1
  LauncherAuthService service(runtime_, unreachable, store_);
  // Bound to the unreachable issuer, so the service does try to send it; a token bound to another
  // issuer would not reach the network step.
  store_->put({"rt-1", token_origin(unreachable)});
  auto failed = run(service.get_session(std::nullopt, std::nullopt));
  ASSERT_FALSE(failed);
  // Only the prefix is compared, as the rest is the network layer's own wording.
  EXPECT_TRUE(failed.error().display().starts_with("network_error: ")) << failed.error().display();
  EXPECT_EQ(store_->token(), "rt-1");
}

TEST_F(ProviderAnswersTest, CertificateFaultsEndTheRefreshWithTheProblemNamedAndKeepTheStoredToken) {
  const auto& stack = talvex::testing::shared_stack();
  if (stack.url("scheme") != "https") GTEST_SKIP() << "the stack serves plain HTTP here (no private namespace for its authority)";
  for (const auto& fault : talvex::testing::tls_faults()) {
    SCOPED_TRACE(fault.name);
    OidcAuthConfig faulty = config_;
    faulty.issuer_url = stack.info()["tlsFaults"][fault.name].get<std::string>();
    LauncherAuthService service(runtime_, faulty, store_);
    store_->put({"rt-1", token_origin(faulty)});
    auto failed = run(service.get_session(std::nullopt, std::nullopt));
    ASSERT_FALSE(failed);
    const std::string shown = failed.error().display();
    EXPECT_TRUE(shown.starts_with("network_error: ")) << shown;
    EXPECT_NE(shown.find(fault.problem), std::string::npos) << shown;
    EXPECT_EQ(store_->token(), "rt-1");
  }
}

// The browser step done by the test: it follows the authorization URL's redirect_uri with a code,
// the state, and `iss` when given.
class ScriptedSignInTest : public ProviderAnswersTest {
 protected:
  AuthResult<AuthSessionDto> sign_in(const std::optional<std::string>& iss) {
    return run(service_->start_login(std::nullopt, std::nullopt, [this, iss](const std::string& url) -> AuthResult<void> {
      std::string redirect, state;
      const auto parsed = core::url::parse(url);
      for (const auto& [name, value] : core::url::form_parse(parsed->query.value_or(""))) {
        if (name == "redirect_uri") redirect = value;
        if (name == "state") state = value;
        if (name == "nonce") {
          // Must be stored before the redirect is sent, because the code exchange that follows
          // puts it in the ID token.
          std::lock_guard lock(script_mutex_);
          nonce_ = value;
        }
      }
      std::string target = redirect + "?code=c-1&state=" + state;
      if (iss) target += "&iss=" + *iss;
      // curl runs on its own thread so that the opener can return to start_login while the
      // redirect is being answered. Assigning over the future of an earlier sign-in waits for that
      // curl, which its 10-second limit bounds.
      browser_ = std::async(std::launch::async,
                            [target] { return talvex::testing::run_command({"curl", "-sS", "--max-time", "10", target}); });
      return {};
    }));
  }

  // Destroying a future from std::async waits for its curl, and as a member of the derived class
  // it goes before the service and provider.
  std::future<talvex::testing::CommandResult> browser_;
};

TEST_F(ScriptedSignInTest, AFailedSignInRevokesTheRefreshTokenItReceived) {
  const struct {
    const char* name;
    bool with_nonce;
    int failing_saves;
    std::string error;
  } cases[] = {
      {"id token without the nonce", false, 0, "invalid_nonce: OIDC ID token nonce verification failed."},
      {"store failure", true, 1, "credential_store_error: Credential storage backend failure: disk full"},
  };
  for (const auto& c : cases) {
    store_->failing_saves = c.failing_saves;
    answer_sign_in(c.with_nonce);
    auto failed = sign_in(std::nullopt);
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error().display(), c.error) << c.name;
    // Holds in both cases: the bad nonce must fail the sign-in before anything is stored, and the
    // failed save leaves the store empty.
    EXPECT_FALSE(store_->text()) << c.name;
    const auto requests = provider_.requests();
    ASSERT_FALSE(requests.empty()) << c.name;
    EXPECT_EQ(requests.back().path, "/token/revocation") << c.name;
    // The provider had already issued this token when the sign-in failed; no session keeps it, so
    // it must be revoked rather than left valid.
    EXPECT_EQ(requests.back().form.at("token"), "rt-orphan") << c.name;
  }
}

// The provider's discovery document says its responses name the issuer: one that does not is refused.
TEST_F(ScriptedSignInTest, AnAdvertisedIssuerMustBeInTheAuthorizationResponse) {
  answer_sign_in(true);
  {
    std::lock_guard lock(script_mutex_);
    discovery_answer_ = ScriptedReply{200, R"({"authorization_response_iss_parameter_supported":true})"};
  }
  auto refused = sign_in(std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "invalid_callback: Authorization response did not name its issuer");
  EXPECT_TRUE(renewals_sent().empty());

  auto accepted = sign_in(provider_.url());
  ASSERT_TRUE(accepted) << accepted.error().display();
}

TEST_F(ScriptedSignInTest, AnAuthorizationResponseFromAnotherIssuerIsRefused) {
  answer_sign_in(true);
  auto refused = sign_in(std::string("https://other.example"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "invalid_callback: Authorization response came from another issuer than the one signed in with");
  EXPECT_TRUE(renewals_sent().empty());  // the code went nowhere
  // get() waits for curl to finish and may be called once per sign-in. It has to come before the
  // next sign_in, which replaces the future.
  EXPECT_NE(browser_.get().output.find("Sign-in was not completed"), std::string::npos);

  // The same flow with the matching `iss` succeeds, so the refusal above was about its value and
  // not its presence.
  auto accepted = sign_in(provider_.url());
  ASSERT_TRUE(accepted) << accepted.error().display();
  EXPECT_EQ(accepted->user->sub, "alice");
}

}  // namespace
}  // namespace auth
