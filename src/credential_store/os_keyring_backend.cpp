#include "credential_store/os_keyring_backend.hpp"

#include <libsecret/secret.h>

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/text.hpp"

namespace credential_store {
namespace {

const SecretSchema* item_schema() {
  static const SecretSchema schema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  };
  return &schema;
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};

struct ItemList {
  GList* items = nullptr;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

// A GCancellable that fires once the call limit has passed, so that a Secret Service that never
// answers cannot hold the calling worker for D-Bus's own 25-second timeout.
class BoundedCall {
 public:
  explicit BoundedCall(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
    watchdog_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) g_cancellable_cancel(cancellable_);
    });
  }
  ~BoundedCall() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    watchdog_.join();
    g_object_unref(cancellable_);
  }
  BoundedCall(const BoundedCall&) = delete;
  BoundedCall& operator=(const BoundedCall&) = delete;

  GCancellable* cancellable() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread watchdog_;
};

KeyringBackendError take_error(GError* raw) {
  ErrorPtr error(raw);
  return map_keyring_error(error.get());
}

bool is_unavailable_dbus_code(gint code) {
  static constexpr std::array codes = {
      G_DBUS_ERROR_SERVICE_UNKNOWN, G_DBUS_ERROR_NAME_HAS_NO_OWNER, G_DBUS_ERROR_NO_REPLY,
      G_DBUS_ERROR_TIMED_OUT,       G_DBUS_ERROR_TIMEOUT,           G_DBUS_ERROR_NO_SERVER,
      G_DBUS_ERROR_DISCONNECTED,    G_DBUS_ERROR_UNKNOWN_METHOD,    G_DBUS_ERROR_UNKNOWN_OBJECT,
      G_DBUS_ERROR_UNKNOWN_INTERFACE, G_DBUS_ERROR_ACCESS_DENIED,   G_DBUS_ERROR_AUTH_FAILED,
      G_DBUS_ERROR_NO_NETWORK,      G_DBUS_ERROR_SPAWN_EXEC_FAILED, G_DBUS_ERROR_SPAWN_FORK_FAILED,
      G_DBUS_ERROR_SPAWN_CHILD_EXITED, G_DBUS_ERROR_SPAWN_CHILD_SIGNALED, G_DBUS_ERROR_SPAWN_FAILED,
      G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND, G_DBUS_ERROR_SPAWN_SERVICE_INVALID,
  };
  for (auto known : codes) {
    if (code == known) return true;
  }
  return false;
}

// The items stored under the service and account, in every collection. A locked collection
// hides its items' secrets, which is not the same as nothing stored, so locked ones are counted.
struct FoundItems {
  std::unique_ptr<SecretService, ObjectUnref> service;
  ItemList list;
  std::vector<SecretItem*> unlocked;
  std::vector<SecretItem*> locked;
};

KeyringResult<std::shared_ptr<FoundItems>> find_items(const std::string& service, const std::string& account,
                                                      bool load_secrets, GCancellable* cancellable) {
  GError* raw = nullptr;
  std::unique_ptr<SecretService, ObjectUnref> secret_service(
      secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, &raw));
  if (!secret_service) return core::fail(take_error(raw));
  AttributesPtr attributes(
      secret_attributes_build(item_schema(), "service", service.c_str(), "account", account.c_str(), nullptr));
  const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL |
                                                    (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : SECRET_SEARCH_NONE));
  auto found = std::make_shared<FoundItems>();
  found->list.items =
      secret_service_search_sync(secret_service.get(), item_schema(), attributes.get(), flags, cancellable, &raw);
  if (raw != nullptr) return core::fail(take_error(raw));
  found->service = std::move(secret_service);
  for (GList* node = found->list.items; node != nullptr; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    (secret_item_get_locked(item) ? found->locked : found->unlocked).push_back(item);
  }
  return found;
}

// Asks the Secret Service to unlock the locked items, which may show its unlock prompt; the
// outcome shows in the next search. A refused or unanswered prompt leaves them locked.
void try_unlock(const FoundItems& found, std::chrono::milliseconds prompt_limit) {
  BoundedCall call(prompt_limit);
  GList* items = nullptr;
  for (SecretItem* item : found.locked) items = g_list_prepend(items, item);
  GList* unlocked = nullptr;
  GError* raw = nullptr;
  secret_service_unlock_sync(found.service.get(), items, call.cancellable(), &unlocked, &raw);
  g_list_free(items);
  g_list_free_full(unlocked, g_object_unref);
  if (raw != nullptr) g_error_free(raw);
}

// Searches; when only locked items turn up, unlocks them (prompt allowed) and searches again.
KeyringResult<std::shared_ptr<FoundItems>> find_unlocking(const std::string& service, const std::string& account,
                                                          bool load_secrets, std::chrono::milliseconds call_limit,
                                                          std::chrono::milliseconds prompt_limit) {
  auto search = [&] {
    BoundedCall call(call_limit);
    return find_items(service, account, load_secrets, call.cancellable());
  };
  auto found = search();
  if (!found || !(*found)->unlocked.empty() || (*found)->locked.empty()) return found;
  try_unlock(**found, prompt_limit);
  return search();
}

constexpr const char* kLockedText = "The keyring collection is locked";

KeyringBackendError nothing_usable(const FoundItems& found) {
  return found.locked.empty() ? KeyringBackendError::no_entry() : KeyringBackendError::unavailable(kLockedText);
}

}  // namespace

bool mentions_unavailable_storage(std::string_view message) {
  const std::string lower = core::ascii_lower(message);
  for (std::string_view word : {"dbus", "d-bus", "secret service", "no such interface", "session bus", "keychain"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

KeyringBackendError map_keyring_error(const GError* error) {
  if (error == nullptr) return KeyringBackendError::no_entry();
  const std::string message = error->message != nullptr ? error->message : "";
  if (error->domain == SECRET_ERROR) {
    if (error->code == SECRET_ERROR_NO_SUCH_OBJECT) return KeyringBackendError::no_entry();
    if (error->code == SECRET_ERROR_IS_LOCKED) return KeyringBackendError::unavailable(message);
    return KeyringBackendError::failure(message);
  }
  if (error->domain == G_IO_ERROR || error->domain == G_SPAWN_ERROR || error->domain == G_SPAWN_EXIT_ERROR) {
    if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED) {
      return KeyringBackendError::unavailable("Secret Service did not answer in time");
    }
    return KeyringBackendError::unavailable(message);
  }
  if (error->domain == G_DBUS_ERROR && is_unavailable_dbus_code(error->code)) {
    return KeyringBackendError::unavailable(message);
  }
  return mentions_unavailable_storage(message) ? KeyringBackendError::unavailable(message)
                                               : KeyringBackendError::failure(message);
}

OsKeyringBackend::OsKeyringBackend(std::string service, std::string account, std::chrono::milliseconds call_limit,
                                   std::chrono::milliseconds prompt_limit)
    : service_(std::move(service)), account_(std::move(account)), call_limit_(call_limit), prompt_limit_(prompt_limit) {}

KeyringResult<void> OsKeyringBackend::set_secret(const std::string& secret) {
  BoundedCall call(call_limit_);
  GError* raw = nullptr;
  const std::string label = service_ + " (" + account_ + ")";
  const gboolean stored =
      secret_password_store_sync(item_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                 call.cancellable(), &raw, "service", service_.c_str(), "account", account_.c_str(),
                                 nullptr);
  if (!stored) return core::fail(take_error(raw));
  return {};
}

KeyringResult<std::string> OsKeyringBackend::get_secret() {
  auto found = find_unlocking(service_, account_, true, call_limit_, prompt_limit_);
  if (!found) return core::fail(std::move(found).error());
  for (SecretItem* item : (*found)->unlocked) {
    SecretValue* value = secret_item_get_secret(item);
    if (value == nullptr) continue;
    const gchar* text = secret_value_get_text(value);
    std::optional<std::string> secret;
    if (text != nullptr) secret.emplace(text);
    secret_value_unref(value);
    if (!secret) return core::fail(KeyringBackendError::failure("Stored credential is not valid UTF-8 text"));
    return std::move(*secret);
  }
  return core::fail(nothing_usable(**found));
}

KeyringResult<void> OsKeyringBackend::delete_secret() {
  auto found = find_unlocking(service_, account_, false, call_limit_, prompt_limit_);
  if (!found) return core::fail(std::move(found).error());
  // An item that stays locked is still there: that is a failure to delete, not "nothing stored".
  if (!(*found)->locked.empty()) return core::fail(KeyringBackendError::failure(kLockedText));
  if ((*found)->unlocked.empty()) return core::fail(KeyringBackendError::no_entry());
  BoundedCall call(call_limit_);
  for (SecretItem* item : (*found)->unlocked) {
    GError* raw = nullptr;
    if (!secret_item_delete_sync(item, call.cancellable(), &raw)) return core::fail(take_error(raw));
  }
  return {};
}

}  // namespace credential_store
