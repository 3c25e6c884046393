// The refresh token in the desktop's Secret Service (libsecret): one generic item whose
// attributes are the service and account names. Every D-Bus exchange is bounded in time. An
// item in a locked collection is unlocked for loading and deleting; if it stays locked, loading
// finds the store unavailable and deleting fails (the item is still there).
#pragma once

#include <chrono>
#include <string>

#include <glib.h>

#include "credential_store/keyring_backend.hpp"

namespace credential_store {

inline constexpr std::chrono::milliseconds kDefaultKeyringCallLimit{5000};
// Loading and deleting may have to unlock the collection, which shows the Secret Service's
// unlock prompt: that wait is bounded by what a person can meet.
inline constexpr std::chrono::milliseconds kDefaultKeyringPromptLimit{60000};

class OsKeyringBackend final : public KeyringBackend {
 public:
  OsKeyringBackend(std::string service, std::string account,
                   std::chrono::milliseconds call_limit = kDefaultKeyringCallLimit,
                   std::chrono::milliseconds prompt_limit = kDefaultKeyringPromptLimit);

  KeyringResult<void> set_secret(const std::string& secret) override;
  KeyringResult<std::string> get_secret() override;
  KeyringResult<void> delete_secret() override;

 private:
  std::string service_;
  std::string account_;
  std::chrono::milliseconds call_limit_;
  std::chrono::milliseconds prompt_limit_;
};

// Classifies a libsecret / GIO error: storage that cannot be used at all (no session bus, no
// Secret Service, a locked collection, a call that ran out of time) is Unavailable; a missing
// object is NoEntry; anything else is decided by the words of its message.
KeyringBackendError map_keyring_error(const GError* error);

// The word test for platform failures: the lower-cased text names D-Bus, the secret service,
// the session bus, a missing interface or a keychain.
bool mentions_unavailable_storage(std::string_view message);

}  // namespace credential_store
