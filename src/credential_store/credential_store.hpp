// The refresh token store: the token lives in the operating system's secret store, or in process
// memory while that store cannot be used at all.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "credential_store/error.hpp"
#include "credential_store/keyring_backend.hpp"

namespace credential_store {

inline constexpr const char* kDefaultService = "com.talvex.launcher";
inline constexpr const char* kDefaultAccount = "oidc_refresh_token";

// The largest stored secret read; a record beyond it is a backend failure. A refresh token record
// is a few hundred bytes.
inline constexpr std::size_t kMaxSecretBytes = 16 * 1024;

enum class CredentialStorageKind { Keyring, Memory };

template <class T>
using StoreResult = core::Result<T, CredentialStoreError>;

// What the authentication service uses. Implementations may be called from any thread; every
// call may block.
class CredentialStorePort {
 public:
  virtual ~CredentialStorePort() = default;
  virtual StoreResult<CredentialStorageKind> save_refresh_token(const std::string& token) = 0;
  virtual StoreResult<std::optional<std::string>> load_refresh_token() = 0;
  virtual StoreResult<void> delete_refresh_token() = 0;
  // False while the store keeps the token in memory because the OS store is unavailable.
  virtual bool is_persistent() const = 0;
  // Why the OS store was unavailable the last time it was (its error text); empty before that.
  virtual std::string unavailable_reason() const { return {}; }
};

class KeyringCredentialStore final : public CredentialStorePort {
 public:
  // The OS keyring under the default service and account.
  KeyringCredentialStore();
  explicit KeyringCredentialStore(std::shared_ptr<KeyringBackend> backend,
                                  std::string service = kDefaultService, std::string account = kDefaultAccount);

  StoreResult<CredentialStorageKind> save_refresh_token(const std::string& token) override;
  StoreResult<std::optional<std::string>> load_refresh_token() override;
  StoreResult<void> delete_refresh_token() override;
  bool is_persistent() const override;
  std::string unavailable_reason() const override;

  const std::string& service() const { return service_; }
  const std::string& account() const { return account_; }

 private:
  void set_memory_token(std::optional<std::string> token);
  void fall_back_to_memory(const std::string& reason);
  std::optional<std::string> memory_token() const;

  std::string service_;
  std::string account_;
  std::shared_ptr<KeyringBackend> backend_;
  mutable std::shared_mutex memory_mutex_;
  std::optional<std::string> memory_token_;
  std::string unavailable_reason_;  // under memory_mutex_
  std::atomic<bool> fallback_{false};
};

}  // namespace credential_store
