#include "credential_store/credential_store.hpp"

#include <mutex>

#include "core/text.hpp"
#include "credential_store/os_keyring_backend.hpp"

namespace credential_store {

using Kind = KeyringBackendError::Kind;

KeyringCredentialStore::KeyringCredentialStore()
    : KeyringCredentialStore(std::make_shared<OsKeyringBackend>(kDefaultService, kDefaultAccount)) {}

KeyringCredentialStore::KeyringCredentialStore(std::shared_ptr<KeyringBackend> backend, std::string service,
                                               std::string account)
    : service_(std::move(service)), account_(std::move(account)), backend_(std::move(backend)) {}

void KeyringCredentialStore::set_memory_token(std::optional<std::string> token) {
  std::unique_lock lock(memory_mutex_);
  memory_token_ = std::move(token);
}

std::optional<std::string> KeyringCredentialStore::memory_token() const {
  std::shared_lock lock(memory_mutex_);
  return memory_token_;
}

StoreResult<CredentialStorageKind> KeyringCredentialStore::save_refresh_token(const std::string& token) {
  const std::string trimmed(core::trim(token));
  if (trimmed.empty()) return core::fail(CredentialStoreError::backend("Refusing to persist empty refresh token"));
  auto stored = backend_->set_secret(trimmed);
  if (stored) {
    set_memory_token(std::nullopt);
    fallback_.store(false);
    return CredentialStorageKind::Keyring;
  }
  switch (stored.error().kind) {
    case Kind::Unavailable:
      set_memory_token(trimmed);
      fall_back_to_memory(stored.error().message);
      return CredentialStorageKind::Memory;
    case Kind::NoEntry:
      return core::fail(CredentialStoreError::backend("Unexpected NoEntry on save"));
    case Kind::Failure:
      break;
  }
  return core::fail(CredentialStoreError::backend(stored.error().message));
}

StoreResult<std::optional<std::string>> KeyringCredentialStore::load_refresh_token() {
  auto loaded = backend_->get_secret();
  if (loaded && loaded->size() > kMaxSecretBytes) {
    return core::fail(CredentialStoreError::backend("Stored credential is larger than " +
                                                    std::to_string(kMaxSecretBytes) + " bytes"));
  }
  if (loaded) {
    fallback_.store(false);
    const std::string_view trimmed = core::trim(*loaded);
    if (trimmed.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::string(trimmed));
  }
  switch (loaded.error().kind) {
    case Kind::Unavailable:
      fall_back_to_memory(loaded.error().message);
      return memory_token();
    case Kind::NoEntry:
      return memory_token();
    case Kind::Failure:
      break;
  }
  return core::fail(CredentialStoreError::backend(loaded.error().message));
}

StoreResult<void> KeyringCredentialStore::delete_refresh_token() {
  set_memory_token(std::nullopt);
  auto deleted = backend_->delete_secret();
  if (deleted) return {};
  switch (deleted.error().kind) {
    case Kind::NoEntry:
      return {};
    case Kind::Unavailable:
      fall_back_to_memory(deleted.error().message);
      return {};
    case Kind::Failure:
      break;
  }
  return core::fail(CredentialStoreError::backend(deleted.error().message));
}

bool KeyringCredentialStore::is_persistent() const { return !fallback_.load(); }

void KeyringCredentialStore::fall_back_to_memory(const std::string& reason) {
  {
    std::unique_lock lock(memory_mutex_);
    unavailable_reason_ = reason;
  }
  fallback_.store(true);
}

std::string KeyringCredentialStore::unavailable_reason() const {
  std::shared_lock lock(memory_mutex_);
  return unavailable_reason_;
}

}  // namespace credential_store
