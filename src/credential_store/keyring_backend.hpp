// The low-level secret store under the refresh token store: one secret, addressed by service and
// account, and the three kinds of failure the store tells apart.
#pragma once

#include <string>
#include <utility>

#include "core/result.hpp"

namespace credential_store {

struct KeyringBackendError {
  enum class Kind { NoEntry, Unavailable, Failure };

  Kind kind = Kind::Failure;
  std::string message;  // empty for NoEntry

  static KeyringBackendError no_entry() { return {Kind::NoEntry, {}}; }
  static KeyringBackendError unavailable(std::string m) { return {Kind::Unavailable, std::move(m)}; }
  static KeyringBackendError failure(std::string m) { return {Kind::Failure, std::move(m)}; }
  friend bool operator==(const KeyringBackendError&, const KeyringBackendError&) = default;
};

template <class T>
using KeyringResult = core::Result<T, KeyringBackendError>;

// Every call blocks; callers keep them off the asynchronous runtime's task threads.
class KeyringBackend {
 public:
  virtual ~KeyringBackend() = default;
  virtual KeyringResult<void> set_secret(const std::string& secret) = 0;
  virtual KeyringResult<std::string> get_secret() = 0;
  virtual KeyringResult<void> delete_secret() = 0;
};

}  // namespace credential_store
