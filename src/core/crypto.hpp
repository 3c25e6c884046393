// SHA-256 (OpenSSL EVP), base64 / base64url, and the operating system's random source.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace core {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(const void* data, std::size_t size);
  void update(std::string_view data) { update(data.data(), data.size()); }
  std::array<std::uint8_t, 32> finish();
  std::string finish_hex();  // lower-case hex

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string sha256_hex(std::string_view data);
// Hashes a file in 64 KiB blocks. Errors carry the operating system's text.
Result<std::string, std::string> sha256_file_hex(const std::filesystem::path& path);

std::string hex_lower(const void* data, std::size_t size);

std::string base64_encode(std::string_view data);      // standard alphabet, with padding
std::string base64url_encode(std::string_view data);   // URL alphabet, no padding
// Strict decoders: refuse foreign characters and non-canonical trailing bits. The standard decoder
// requires correct padding; the URL decoder refuses any padding.
Result<std::string, std::string> base64_decode(std::string_view text);
Result<std::string, std::string> base64url_decode(std::string_view text);

// Random bytes from getentropy, fetched in pieces of at most 256 bytes.
Result<std::string, std::string> random_bytes(std::size_t count);

// UUID version 7: 48-bit Unix milliseconds, version and variant bits, random rest; lower-case,
// hyphenated, 36 characters. Later calls in the same process sort after earlier ones.
std::string uuid_v7();

}  // namespace core
