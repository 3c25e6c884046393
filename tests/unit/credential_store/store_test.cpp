#include <gtest/gtest.h>

#include <deque>

#include "credential_store/credential_store.hpp"

namespace credential_store {
namespace {

// A backend whose answers the test scripts: either a working in-memory secret or a fixed error.
class ScriptedBackend final : public KeyringBackend {
 public:
  std::optional<KeyringBackendError> failure;  // every call fails with it while set
  // Unset means the keyring has no entry, which get_secret and delete_secret answer with no_entry.
  std::optional<std::string> secret;
  // Counts failed calls too, so an unchanged number proves that the store did not ask the backend
  // at all.
  int calls = 0;

  KeyringResult<void> set_secret(const std::string& value) override {
    ++calls;
    // Checked before the assignment, so a failing save leaves the earlier secret as it was.
    if (failure) return core::fail(*failure);
    secret = value;
    return {};
  }
  KeyringResult<std::string> get_secret() override {
    ++calls;
    if (failure) return core::fail(*failure);
    if (!secret) return core::fail(KeyringBackendError::no_entry());
    return *secret;
  }
  KeyringResult<void> delete_secret() override {
    ++calls;
    if (failure) return core::fail(*failure);
    if (!secret) return core::fail(KeyringBackendError::no_entry());
    secret.reset();
    return {};
  }
};

struct StoreFixture : ::testing::Test {
  std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
  // Must stay below backend: members are initialised in the order they are declared, and the store
  // is built from that pointer.
  KeyringCredentialStore store{backend};
};

TEST_F(StoreFixture, SavesTrimmedAndRefusesBlankTokens) {
  auto saved = store.save_refresh_token("  rt-1 \n");
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, CredentialStorageKind::Keyring);
  EXPECT_EQ(backend->secret, "rt-1");
  EXPECT_TRUE(store.is_persistent());

  const int calls_before = backend->calls;
  auto blank = store.save_refresh_token("   ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().display(), "Credential storage backend failure: Refusing to persist empty refresh token");
  EXPECT_EQ(backend->calls, calls_before);  // nothing reached the backend
}

TEST_F(StoreFixture, LoadTrimsAndTreatsBlankOrMissingAsNoToken) {
  auto nothing = store.load_refresh_token();
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
  EXPECT_TRUE(store.is_persistent());

  backend->secret = "  \t ";
  auto blank = store.load_refresh_token();
  ASSERT_TRUE(blank);
  EXPECT_FALSE(*blank);

  backend->secret = " rt-2 ";
  auto loaded = store.load_refresh_token();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, "rt-2");

  backend->secret = std::string(kMaxSecretBytes, 'r');
  EXPECT_TRUE(store.load_refresh_token());
  backend->secret = std::string(kMaxSecretBytes + 1, 'r');
  auto oversized = store.load_refresh_token();
  ASSERT_FALSE(oversized);
  EXPECT_EQ(oversized.error().display(), "Credential storage backend failure: Stored credential is larger than 16384 bytes");
}

TEST_F(StoreFixture, UnavailableStorageFallsBackToMemory) {
  backend->failure = KeyringBackendError::unavailable("no session bus");
  auto saved = store.save_refresh_token(" rt-mem ");
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, CredentialStorageKind::Memory);
  EXPECT_FALSE(store.is_persistent());
  EXPECT_EQ(store.unavailable_reason(), "no session bus");

  auto loaded = store.load_refresh_token();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, "rt-mem");

  ASSERT_TRUE(store.delete_refresh_token());
  auto after_delete = store.load_refresh_token();
  ASSERT_TRUE(after_delete);
  EXPECT_FALSE(*after_delete);
  EXPECT_FALSE(store.is_persistent());

  // The OS store works again: a save goes there, clears the memory copy and ends the fallback.
  ASSERT_TRUE(store.save_refresh_token("rt-mem-2"));
  backend->failure.reset();
  auto persisted = store.save_refresh_token("rt-os");
  ASSERT_TRUE(persisted);
  EXPECT_EQ(*persisted, CredentialStorageKind::Keyring);
  EXPECT_TRUE(store.is_persistent());
  backend->secret.reset();
  auto no_leftover = store.load_refresh_token();
  ASSERT_TRUE(no_leftover);
  EXPECT_FALSE(*no_leftover);  // the memory token was cleared by the successful save
}

TEST_F(StoreFixture, NoEntryOnLoadAnswersTheMemoryTokenWithoutChangingTheFlag) {
  backend->failure = KeyringBackendError::unavailable("locked");
  ASSERT_TRUE(store.save_refresh_token("rt-mem"));
  // The memory token is in place by now, so this load shows that a missing keyring entry also
  // leads to the memory copy.
  backend->failure = KeyringBackendError::no_entry();
  auto loaded = store.load_refresh_token();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, "rt-mem");
  EXPECT_FALSE(store.is_persistent());
  // no_entry makes sense for a load or a delete; as the answer to a save it is reported as an
  // error and not turned into a memory save.
  auto saved = store.save_refresh_token("rt");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().display(), "Credential storage backend failure: Unexpected NoEntry on save");
  EXPECT_TRUE(store.delete_refresh_token());  // nothing to delete is fine
}

TEST_F(StoreFixture, FailuresAreBackendErrorsAndLeaveTheFallbackAlone) {
  backend->failure = KeyringBackendError::unavailable("no bus");
  ASSERT_TRUE(store.save_refresh_token("rt-mem"));
  backend->failure = KeyringBackendError::failure("invalid attributes");
  auto saved = store.save_refresh_token("rt-new");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), CredentialStoreError::backend("invalid attributes"));
  EXPECT_FALSE(store.is_persistent());
  // The memory still holds "rt-mem", yet a plain failure is reported instead of being covered up
  // by that token.
  auto loaded = store.load_refresh_token();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().display(), "Credential storage backend failure: invalid attributes");

  // Delete clears the memory token before it asks the backend, even when the backend then fails.
  auto deleted = store.delete_refresh_token();
  ASSERT_FALSE(deleted);
  // Unavailable makes the load fall back to memory again, so an empty answer proves the failed
  // delete had already cleared "rt-mem".
  backend->failure = KeyringBackendError::unavailable("no bus");
  auto after = store.load_refresh_token();
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

TEST(KeyringCredentialStore, DefaultsToTheLauncherItem) {
  KeyringCredentialStore store;
  EXPECT_EQ(store.service(), "com.talvex.launcher");
  EXPECT_EQ(store.account(), "oidc_refresh_token");
}

}  // namespace
}  // namespace credential_store
