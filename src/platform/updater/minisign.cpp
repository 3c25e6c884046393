#include "platform/updater/minisign.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "core/crypto.hpp"
#include "core/text.hpp"

namespace platform::updater {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
// The final space belongs to the prefix: the global signature covers only the text after it, so
// leaving the space in the comment would make verification fail.
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Reads N bytes whatever the length of the view, so callers must check the decoded length first.
template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& out, std::string_view from) {
  std::memcpy(out.data(), from.data(), N);
}

// sodium_init returns 1 when the library is already initialised, so only a negative result is a
// failure. The static makes the call happen once, even when several threads arrive together.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  std::string out;
  char byte[3];
  // Counts down from the last byte, and testing before the decrement keeps the unsigned index from
  // wrapping. The bytes 01 02 03 04 05 06 07 08 print as 0807060504030201.
  for (std::size_t i = key_id.size(); i-- > 0;) {
    std::snprintf(byte, sizeof byte, "%02X", key_id[i]);
    out += byte;
  }
  return out;
}

core::Result<PublicKey, std::string> parse_public_key(std::string_view file_text) {
  std::string_view key_line;
  // Takes the first line that is neither blank nor an untrusted comment. If there is none,
  // key_line stays empty and one of the checks below fails.
  for (auto line : core::split_lines(file_text)) {
    line = core::trim(line);
    if (line.empty() || line.starts_with(kUntrustedPrefix)) continue;
    key_line = line;
    break;
  }
  auto decoded = core::base64_decode(key_line);
  if (!decoded) return core::fail("invalid public key: " + decoded.error());
  // 2 algorithm bytes + 8 key id bytes + 32 key bytes = 42; the copies below rely on it.
  if (decoded->size() != 42) return core::fail(std::string("invalid public key: wrong length"));
  if (decoded->substr(0, 2) != "Ed") return core::fail(std::string("invalid public key: unknown algorithm"));
  PublicKey key;
  copy_bytes(key.key_id, std::string_view(*decoded).substr(2, 8));
  copy_bytes(key.key, std::string_view(*decoded).substr(10, 32));
  return key;
}

core::Result<Signature, std::string> parse_signature(std::string_view file_text) {
  const auto lines = core::split_lines(file_text);
  // Lines are found by position, and the size test comes first so that the indexes up to 3 are in
  // range.
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return core::fail(std::string("invalid signature: not a minisign signature file"));
  }
  auto body = core::base64_decode(core::trim(lines[1]));
  // 2 algorithm bytes + 8 key id bytes + 64 signature bytes = 74.
  if (!body || body->size() != 74) return core::fail(std::string("invalid signature: bad signature line"));
  auto global = core::base64_decode(core::trim(lines[3]));
  if (!global || global->size() != 64) return core::fail(std::string("invalid signature: bad global signature line"));
  Signature signature;
  const auto algorithm = body->substr(0, 2);
  if (algorithm == "ED") {
    signature.prehashed = true;
  } else if (algorithm == "Ed") {
    signature.prehashed = false;
  } else {
    return core::fail(std::string("invalid signature: unknown algorithm"));
  }
  copy_bytes(signature.key_id, std::string_view(*body).substr(2, 8));
  copy_bytes(signature.signature, std::string_view(*body).substr(10, 64));
  // Not trimmed, unlike the base64 lines: these bytes are signed, and changing one would break the
  // global signature.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  copy_bytes(signature.global_signature, *global);
  return signature;
}

// Keeps libsodium's type out of the header. The destructor is defined in this file because
// unique_ptr needs the complete type to delete it.
struct Verifier::Hash {
  crypto_generichash_state state;
};

Verifier::Verifier(PublicKey key, Signature signature, std::uint64_t max_legacy_bytes)
    : key_(key), signature_(std::move(signature)), hash_(std::make_unique<Hash>()), max_legacy_bytes_(max_legacy_bytes) {
  // A constructor has no status to return, so the result is dropped here and finish asks again and
  // reports the failure.
  sodium_ready();
  crypto_generichash_init(&hash_->state, nullptr, 0, crypto_generichash_BYTES_MAX);
}

Verifier::~Verifier() = default;

core::Status Verifier::update(std::string_view piece) {
  if (signature_.prehashed) {
    crypto_generichash_update(&hash_->state, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
    return {};
  }
  // Tested before appending, so message_ stays within the limit: with 100 bytes held and a limit
  // of 120, a piece of 30 is refused.
  if (message_.size() + piece.size() > max_legacy_bytes_) {
    return core::fail("a legacy signature covers at most " + std::to_string(max_legacy_bytes_) +
                      " bytes; sign with the prehashed form");
  }
  message_.append(piece);
  return {};
}

namespace {

// The id is a label, not a proof. Comparing it first yields an error that names both keys instead
// of a bare verification failure.
core::Status check_key_id(const PublicKey& key, const Signature& signature) {
  if (signature.key_id == key.key_id) return {};
  return core::fail("signature was made with key " + key_id_text(signature.key_id) + ", expected key " +
                    key_id_text(key.key_id));
}

}  // namespace

core::Status verify_trusted_comment(const PublicKey& key, const Signature& signature) {
  if (!sodium_ready()) return core::fail(std::string("libsodium could not be initialised"));
  if (auto same_key = check_key_id(key, signature); !same_key) return same_key;
  // The signed text is the 64 signature bytes followed by the comment, which ties the comment to
  // this one signature: it cannot be moved to another file's.
  std::string global_message(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  global_message += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global_message.data()), global_message.size(),
                                  key.key.data()) != 0) {
    return core::fail(std::string("trusted comment verification failed"));
  }
  return {};
}

std::optional<std::string_view> trusted_comment_field(std::string_view comment, std::string_view name) {
  while (!comment.empty()) {
    const auto space = comment.find(' ');
    const std::string_view field = comment.substr(0, space);
    // The colon must follow the name directly, so "version" does not match "versions:1". A field
    // "version:" gives an empty value, not nullopt. The first match wins, and the result points
    // into comment.
    if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':') {
      return field.substr(name.size() + 1);
    }
    if (space == std::string_view::npos) break;
    comment.remove_prefix(space + 1);
  }
  return std::nullopt;
}

core::Status Verifier::finish() {
  if (!sodium_ready()) return core::fail(std::string("libsodium could not be initialised"));
  if (auto same_key = check_key_id(key_, signature_); !same_key) return same_key;
  std::string digest;
  std::string_view message = message_;
  // Finalising uses up the hash state, so finish is for one call after the last update. digest is
  // declared outside this block because message goes on pointing into it.
  if (signature_.prehashed) {
    digest.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash_final(&hash_->state, reinterpret_cast<unsigned char*>(digest.data()), digest.size());
    message = digest;
  }
  if (crypto_sign_verify_detached(signature_.signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), key_.key.data()) != 0) {
    return core::fail(std::string("signature verification failed"));
  }
  return verify_trusted_comment(key_, signature_);
}

}  // namespace platform::updater
