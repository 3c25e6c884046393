// LauncherAuthService paths that never reach the network: store failures, configuration
// overrides, and requests refused before any request is sent.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "auth/service/launcher_auth_service.hpp"

namespace auth {
namespace {

using credential_store::CredentialStorageKind;
using credential_store::CredentialStoreError;
using credential_store::StoreResult;

class ScriptedStore final : public credential_store::CredentialStorePort {
 public:
  std::optional<CredentialStoreError> load_error;
  std::optional<CredentialStoreError> delete_error;
  bool throw_on_load = false;
  std::optional<std::string> stored;
  // Counts attempts, so a delete that then fails is included.
  int deletes = 0;

  StoreResult<CredentialStorageKind> save_refresh_token(const std::string&) override {
    return CredentialStorageKind::Keyring;
  }
  StoreResult<std::optional<std::string>> load_refresh_token() override {
    if (throw_on_load) throw std::runtime_error("keyring library crashed");
    if (load_error) return core::fail(*load_error);
    return stored;
  }
  StoreResult<void> delete_refresh_token() override {
    ++deletes;
    if (delete_error) return core::fail(*delete_error);
    return {};
  }
  bool is_persistent() const override { return true; }
};

class ServiceTest : public ::testing::Test {
 protected:
  // Blocks the test thread until the task is done, so tests read as plain sequential calls.
  template <class T>
  T run(runtime::Task<T> task) {
    return runtime_.block_on(std::move(task));
  }

  runtime::Runtime runtime_{2};
  // The test keeps its own reference to the store it gives the service, so a failure set here
  // affects the service's next call. Both runtime_ and store_ must stay declared before service_,
  // which is built from them and destroyed ahead of them.
  std::shared_ptr<ScriptedStore> store_ = std::make_shared<ScriptedStore>();
  LauncherAuthService service_{runtime_, OidcAuthConfig::defaults(), store_};
};

TEST_F(ServiceTest, WithNothingStoredTheSessionIsSignedOut) {
  auto session = run(service_.get_session(std::nullopt, std::nullopt));
  ASSERT_TRUE(session);
  EXPECT_EQ(*session, AuthSessionDto::signed_out());
  // The API and realm are acceptable here, so the refusal can only come from the missing session.
  auto handoff = run(service_.request_launcher_handoff(OidcAuthConfig::defaults().api_resource, "live"));
  ASSERT_FALSE(handoff);
  EXPECT_EQ(handoff.error().kind, AuthErrorKind::NotAuthenticated);
}

// A stored record that does not decode is never sent anywhere nor deleted: it reads as signed out.
TEST_F(ServiceTest, AStoredRecordThatDoesNotDecodeIsLeftAlone) {
  store_->stored = R"({"refresh_token":"rt-other","issuer":"http://127.0.0.1:9","resource":"r",)";
  auto session = run(service_.get_session(std::nullopt, std::nullopt));
  ASSERT_TRUE(session) << session.error().display();
  EXPECT_EQ(*session, AuthSessionDto::signed_out());
  EXPECT_EQ(store_->deletes, 0);
}

TEST_F(ServiceTest, StoreFailuresReachTheCallerAsCredentialStoreErrors) {
  store_->load_error = CredentialStoreError::backend("item is not text");
  auto failed = run(service_.get_session(std::nullopt, std::nullopt));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "credential_store_error: Credential storage backend failure: item is not text");

  // The returned error is cleared first, so the second half sees only the exception. It must
  // arrive as an ordinary error with the exception's text appended, not escape through run().
  store_->load_error.reset();
  store_->throw_on_load = true;
  auto crashed = run(service_.get_session(std::nullopt, std::nullopt));
  ASSERT_FALSE(crashed);
  EXPECT_EQ(crashed.error().display(),
            "credential_store_error: Credential storage backend failure: Keyring worker task failed: keyring library "
            "crashed");
}

TEST_F(ServiceTest, SignOutReportsAFailedDeleteAndToleratesAFailedLoad) {
  store_->load_error = CredentialStoreError::backend("unreadable");
  EXPECT_TRUE(run(service_.logout(std::nullopt)));  // nothing to revoke, the delete went through
  // The unreadable token did not stop the sign-out: the local delete was still tried once.
  EXPECT_EQ(store_->deletes, 1);

  store_->delete_error = CredentialStoreError::backend("delete refused");
  // load_error is still set, so load and delete both fail now, and the delete error is the one
  // reported, because the stored token may still be there.
  auto failed = run(service_.logout(std::nullopt));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "credential_store_error: Credential storage backend failure: delete refused");
}

TEST_F(ServiceTest, AcceptedOverridesStayInForceAndRefusedOnesChangeNothing) {
  const OidcAuthConfig before = service_.config();
  // Only the issuer is at fault: plain http is accepted for loopback hosts alone. The valid API
  // override given with it must not be kept either, which the comparison with before shows.
  auto refused = run(service_.resolve_effective_config(std::string("http://idp.example"), std::string("https://api.example")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "invalid_config: OIDC issuer URL must use https (or http only for loopback), got 'http'");
  EXPECT_EQ(service_.config(), before);

  // Overrides are normalised before they are stored: the issuer loses its spaces and its trailing
  // slash, and the API address is cut back from /realms/test to its origin.
  auto accepted = run(service_.resolve_effective_config(std::string(" http://127.0.0.1:4000/ "),
                                                        std::string("https://api.example/realms/test")));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->issuer_url, "http://127.0.0.1:4000");
  EXPECT_EQ(accepted->api_resource, "https://api.example");
  EXPECT_EQ(accepted->client_id, before.client_id);
  // A later call without overrides keeps them; a blank override counts as none.
  auto later = run(service_.resolve_effective_config(std::string("  "), std::nullopt));
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, *accepted);
}

TEST_F(ServiceTest, AnOverrideThatChangesTheProviderCancelsAPendingSignIn) {
  // Declared before result, so it outlives the task that refers to it: if an assertion leaves the
  // test early, the destructor of result waits for that task first. set_value() would throw on a
  // second call, so the browser callback has to run only once.
  std::promise<void> browser_opened;
  auto opened = browser_opened.get_future();
  // start_login does not return until the sign-in ends, so it runs on a thread of its own while
  // the test thread changes the configuration. The callback reports success without opening
  // anything.
  auto result = std::async(std::launch::async, [this, &browser_opened] {
    return run(service_.start_login(std::nullopt, std::nullopt, [&browser_opened](const std::string&) -> AuthResult<void> {
      browser_opened.set_value();
      return {};
    }));
  });
  // Once the browser was sent off the sign-in is pending; then point the launcher elsewhere.
  ASSERT_EQ(opened.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto changed = run(service_.resolve_effective_config(std::string("http://localhost:9"), std::nullopt));
  ASSERT_TRUE(changed);
  // Nobody answers the callback address, so the change of issuer is what lets this get() return.
  auto ended = result.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().display(), "login_cancelled: Browser sign-in was cancelled.");

  // An override equal to the stored value changes nothing and cancels nothing.
  service_.cancel_login();  // nothing pending: no effect
  EXPECT_TRUE(run(service_.resolve_effective_config(std::string("http://localhost:9/"), std::nullopt)));
}

TEST_F(ServiceTest, HandoffChecksTheApiAndRealmBeforeTheSession) {
  // Nothing is stored, so a request that got as far as the session would fail as NotAuthenticated.
  // The invalid_config answers therefore prove that these checks come first.
  auto other_api = run(service_.request_launcher_handoff("https://api.elsewhere.example", "live"));
  ASSERT_FALSE(other_api);
  EXPECT_EQ(other_api.error().display(),
            "invalid_config: API base URL 'https://api.elsewhere.example' does not match OIDC audience resource '" +
                OidcAuthConfig::defaults().api_resource + "'");
  // The realm is unsupported too, but the URL is checked before it and its error is the one
  // returned.
  auto bad_url = run(service_.request_launcher_handoff("ftp://api.example", "nowhere"));
  ASSERT_FALSE(bad_url);
  EXPECT_EQ(bad_url.error().display(), "invalid_config: API URL must use https (or http only for loopback), got 'ftp'");
  // An API address with a realm path still matches the configured resource, so the check moves on
  // to the realm. The blank realm is trimmed, hence the empty quotes in the message.
  auto bad_realm = run(service_.request_launcher_handoff(OidcAuthConfig::defaults().api_resource + "/realms/live", " "));
  ASSERT_FALSE(bad_realm);
  EXPECT_EQ(bad_realm.error().display(), "invalid_config: Unsupported realm ''; expected 'live' or 'test'");
}

}  // namespace
}  // namespace auth
