// Minisign signatures, verified with libsodium's Ed25519.
//
// Public key file: an "untrusted comment:" line, then base64 of "Ed" + 8-byte key id + 32-byte key.
// Signature file: an untrusted comment; base64 of the algorithm ("ED": the signature covers the
// BLAKE2b-512 hash of the file, "Ed": it covers the file itself) + key id + 64-byte signature;
// "trusted comment: TEXT"; base64 of the global signature over signature || TEXT.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace platform::updater {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public key file (or just its key line).
core::Result<PublicKey, std::string> parse_public_key(std::string_view file_text);
// The text of a signature file.
core::Result<Signature, std::string> parse_signature(std::string_view file_text);

// Key ids as minisign prints them: the 8 bytes as one little-endian number in upper-case hex.
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

// The key id and the global signature, which covers the trusted comment: both can be checked
// before the signed file is at hand, so a wrong key or a forged comment costs no download.
core::Status verify_trusted_comment(const PublicKey& key, const Signature& signature);

// The value of a "name:value" field of a trusted comment (fields are separated by spaces, as in
// "timestamp:1714564800 file:talvex-launcher version:1.2.3 target:linux-x86_64").
std::optional<std::string_view> trusted_comment_field(std::string_view comment, std::string_view name);

// Feeds a message in pieces; finish() checks the key id, the signature and the global signature.
// A legacy signature needs the whole message, so its pieces are kept in memory, up to
// `max_legacy_bytes`; update() refuses a longer message.
class Verifier {
 public:
  Verifier(PublicKey key, Signature signature, std::uint64_t max_legacy_bytes = UINT64_MAX);
  ~Verifier();
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  core::Status update(std::string_view piece);
  core::Status finish();

 private:
  struct Hash;
  PublicKey key_;
  Signature signature_;
  std::unique_ptr<Hash> hash_;
  std::uint64_t max_legacy_bytes_;
  std::string message_;  // legacy only
};

}  // namespace platform::updater
