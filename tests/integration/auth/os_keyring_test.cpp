// The libsecret backend against a real Secret Service (gnome-keyring in a private D-Bus session,
// started by with-keyring) and against sessions where none can be reached.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "credential_store/credential_store.hpp"
#include "credential_store/os_keyring_backend.hpp"
#include "stack.hpp"

namespace credential_store {
namespace {

using Kind = KeyringBackendError::Kind;

// Each test uses its own account so that tests cannot see each other's items.
std::string unique_account(const char* name) {
  return std::string("test_") + name + "_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

// The session each group needs is made by with-keyring, which names it in TALVEX_KEYRING_MODE.
template <const char* Mode>
class InSession : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* mode = std::getenv("TALVEX_KEYRING_MODE");
    if (mode == nullptr || std::string_view(mode) != Mode) GTEST_SKIP() << "runs under with-keyring in mode " << Mode;
  }
};
constexpr char kUnlocked[] = "unlocked";
constexpr char kBare[] = "bare";
constexpr char kNoBus[] = "no-bus";
using WithSecretService = InSession<kUnlocked>;
using WithoutCollection = InSession<kBare>;
using WithoutBus = InSession<kNoBus>;

TEST_F(WithSecretService, StoresReplacesReadsAndDeletesOneItem) {
  const std::string account = unique_account("roundtrip");
  OsKeyringBackend backend("com.talvex.launcher", account);
  auto missing = backend.get_secret();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::NoEntry);

  ASSERT_TRUE(backend.set_secret("first-token"));
  ASSERT_TRUE(backend.set_secret("second-token \u00e9"));
  auto loaded = backend.get_secret();
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(*loaded, "second-token \u00e9");
  // One generic item, the one other tools find under service and account.
  const auto looked_up =
      talvex::testing::run_command({"secret-tool", "lookup", "service", "com.talvex.launcher", "account", account});
  EXPECT_EQ(looked_up.output, "second-token \u00e9");
  const auto listed = talvex::testing::run_command(
      {"secret-tool", "search", "--all", "service", "com.talvex.launcher", "account", account});
  std::size_t items = 0;
  for (std::size_t at = listed.output.find("[/"); at != std::string::npos; at = listed.output.find("[/", at + 1)) ++items;
  EXPECT_EQ(items, 1u) << listed.output;

  ASSERT_TRUE(backend.delete_secret());
  auto gone = backend.get_secret();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, Kind::NoEntry);
  auto deleted_again = backend.delete_secret();
  ASSERT_FALSE(deleted_again);
  EXPECT_EQ(deleted_again.error().kind, Kind::NoEntry);
}

TEST_F(WithSecretService, TheDefaultStoreUsesTheLauncherItem) {
  KeyringCredentialStore store;
  auto saved = store.save_refresh_token("  rt-default  ");
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(*saved, CredentialStorageKind::Keyring);
  EXPECT_TRUE(store.is_persistent());
  const auto looked_up =
      talvex::testing::run_command({"secret-tool", "lookup", "service", "com.talvex.launcher", "account", "oidc_refresh_token"});
  EXPECT_EQ(looked_up.output, "rt-default");
  ASSERT_TRUE(store.delete_refresh_token());
  auto loaded = store.load_refresh_token();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
}

// Locks the session's collection for good: CMakeLists.txt runs it in a session of its own.
using WithLockedCollection = InSession<kUnlocked>;

TEST_F(WithLockedCollection, IsUnavailableNotEmpty) {
  const std::string account = unique_account("locked");
  OsKeyringBackend backend("com.talvex.launcher", account);
  ASSERT_TRUE(backend.set_secret("kept-token"));
  const auto locked = talvex::testing::run_command(
      {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
       "org.freedesktop.Secret.Service.Lock", "array:objpath:/org/freedesktop/secrets/collection/login"});
  ASSERT_EQ(locked.status, 0);

  auto loaded = backend.get_secret();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, Kind::Unavailable) << loaded.error().message;
  // Deleting asks for the unlock prompt (which this headless session cannot show) and, with the
  // item still locked, fails instead of reporting a token gone that is still stored.
  auto deleted = backend.delete_secret();
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), KeyringBackendError::failure("The keyring collection is locked"));
  const auto listed = talvex::testing::run_command(
      {"secret-tool", "search", "--all", "service", "com.talvex.launcher", "account", account});
  EXPECT_NE(listed.output.find("[/"), std::string::npos) << listed.output;

  // Through the store: the token stays usable for this run, in memory.
  KeyringCredentialStore store(std::make_shared<OsKeyringBackend>("com.talvex.launcher", account));
  auto saved = store.save_refresh_token("memory-token");
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(*saved, CredentialStorageKind::Memory);
  EXPECT_FALSE(store.is_persistent());
  auto from_memory = store.load_refresh_token();
  ASSERT_TRUE(from_memory);
  EXPECT_EQ(*from_memory, "memory-token");
  // Sign-out must not pass for done while the stored item survives.
  auto forgotten = store.delete_refresh_token();
  ASSERT_FALSE(forgotten);
  EXPECT_EQ(forgotten.error().display(), "Credential storage backend failure: The keyring collection is locked");
}

TEST_F(WithoutCollection, SavingFallsBackToMemoryAndNothingIsStored) {
  const std::string account = unique_account("bare");
  OsKeyringBackend backend("com.talvex.launcher", account);
  auto set = backend.set_secret("x");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().kind, Kind::Unavailable) << set.error().message;
  auto get = backend.get_secret();
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().kind, Kind::NoEntry) << get.error().message;

  KeyringCredentialStore store(std::make_shared<OsKeyringBackend>("com.talvex.launcher", account));
  auto saved = store.save_refresh_token("rt");
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(*saved, CredentialStorageKind::Memory);
  auto loaded = store.load_refresh_token();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, "rt");
}

TEST_F(WithoutBus, EveryOperationIsUnavailableAndTheStoreFallsBack) {
  OsKeyringBackend backend("com.talvex.launcher", unique_account("nobus"), std::chrono::milliseconds(2000));
  const auto started = std::chrono::steady_clock::now();
  auto set = backend.set_secret("x");
  auto get = backend.get_secret();
  auto del = backend.delete_secret();
  ASSERT_FALSE(set);
  ASSERT_FALSE(get);
  ASSERT_FALSE(del);
  for (const KeyringBackendError& error : {set.error(), get.error(), del.error()}) {
    EXPECT_EQ(error.kind, Kind::Unavailable) << error.message;
  }
  // Bounded: the three calls together take no more than their limits.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  KeyringCredentialStore store(std::make_shared<OsKeyringBackend>("com.talvex.launcher", unique_account("nobus2")));
  auto saved = store.save_refresh_token("rt");
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, CredentialStorageKind::Memory);
  EXPECT_FALSE(store.is_persistent());
}

// A session bus address whose socket accepts connections and then never says a word: the
// D-Bus handshake would wait for it for as long as D-Bus's own timeout.
class SilentBus {
 public:
  SilentBus() {
    path_ = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/silent-bus";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path_).c_str(), 1);
  }
  ~SilentBus() {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::close(fd_);
    ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// Runs in a process of its own (see CMakeLists.txt): the silent bus must be the first one tried.
using WithSilentBus = InSession<kNoBus>;

TEST_F(WithSilentBus, EveryCallEndsAtItsTimeLimit) {
  SilentBus bus;
  OsKeyringBackend backend("com.talvex.launcher", unique_account("silent"), std::chrono::milliseconds(500));
  const auto started = std::chrono::steady_clock::now();
  auto get = backend.get_secret();
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().kind, Kind::Unavailable) << get.error().message;
  EXPECT_GE(waited, std::chrono::milliseconds(450));
  EXPECT_LT(waited, std::chrono::seconds(10));  // far below D-Bus's own 25 s
  auto set = backend.set_secret("x");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().kind, Kind::Unavailable) << set.error().message;
}

}  // namespace
}  // namespace credential_store
