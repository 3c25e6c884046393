// The error of the refresh token store. Its display text is what the sign-in errors embed.
#pragma once

#include <string>
#include <utility>

namespace credential_store {

struct CredentialStoreError {
  enum class Kind { Unavailable, Backend };

  Kind kind = Kind::Backend;
  std::string message;

  static CredentialStoreError unavailable(std::string message) { return {Kind::Unavailable, std::move(message)}; }
  static CredentialStoreError backend(std::string message) { return {Kind::Backend, std::move(message)}; }

  std::string display() const {
    return (kind == Kind::Unavailable ? "OS credential storage unavailable: " : "Credential storage backend failure: ") +
           message;
  }
  friend bool operator==(const CredentialStoreError&, const CredentialStoreError&) = default;
};

}  // namespace credential_store
