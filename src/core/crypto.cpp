/*
 * Provides hashing, text encodings, random bytes and time-ordered ids. The hashing helpers feed a
 * `Sha256` object, whose `finish` returns the digest and resets it for the next input, and turn
 * the result into hex. Both base64 variants share one encoder and one decoder that differ by
 * alphabet; padding is dealt with outside the decoder. `uuid_v7` combines the clock, random bytes
 * and a counter kept under a process-wide mutex.
 */
#include "core/crypto.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>

namespace core {

// The implementation is looked up when a hasher is made; finish() starts the next input with the
// same one (a look-up per input would take a lock in the library that hashing threads queue on).
struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Impl() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
// A moved-from hasher has no `impl_`, so it may only be destroyed or assigned to.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, std::size_t size) { EVP_DigestUpdate(impl_->ctx, data, size); }

// Ends the current input and starts an empty one, so bytes passed to `update` afterwards belong to
// a new digest.
std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, out.data(), &len);
  EVP_DigestInit_ex2(impl_->ctx, nullptr, nullptr);  // ready for the next input, same method
  return out;
}

std::string Sha256::finish_hex() {
  const auto digest = finish();
  return hex_lower(digest.data(), digest.size());
}

std::string hex_lower(const void* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Unsigned bytes keep the shift from producing a negative index for values of 0x80 and above.
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    // The high half comes first: 0x3F becomes `3` then `f`.
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  Sha256 hasher;
  hasher.update(data);
  return hasher.finish_hex();
}

Result<std::string, std::string> sha256_file_hex(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return fail(std::string(std::strerror(errno)));
  Sha256 hasher;
  std::vector<char> block(64 * 1024);
  std::size_t n = 0;
  while ((n = std::fread(block.data(), 1, block.size(), file)) > 0) hasher.update(block.data(), n);
  // `fread` returns 0 both at the end and on an error, and only `ferror` tells them apart.
  const bool failed = std::ferror(file) != 0;
  // Saved before `fclose`, which may change `errno`.
  const int err = errno;
  std::fclose(file);
  if (failed) return fail(std::string(std::strerror(err)));
  return hasher.finish_hex();
}

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of four: 4 input bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes form one 24-bit number that is cut into four 6-bit indexes. `Man` is 0x4D616E,
    // giving 19, 22, 5 and 46, which is `TWFu`.
    const std::uint32_t n = (static_cast<unsigned char>(data[i]) << 16) |
                            (static_cast<unsigned char>(data[i + 1]) << 8) | static_cast<unsigned char>(data[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    // One leftover byte needs two characters and two bytes need three, with the missing low bits
    // as zero. `M` gives `TQ==` and `Ma` gives `TWE=`; without padding the equals signs are left
    // out.
    std::uint32_t n = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (rest == 2) out += alphabet[(n >> 6) & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

int value_of(char c, const char* alphabet) {
  const char* p = std::strchr(alphabet, c);
  // `strchr` also finds the terminating zero of the alphabet, so a NUL character has to be refused
  // explicitly.
  return (c != '\0' && p != nullptr) ? static_cast<int>(p - alphabet) : -1;
}

// Expects text without padding. A remainder of one character is refused because its 6 bits cannot
// fill a byte.
Result<std::string, std::string> decode(std::string_view text, const char* alphabet) {
  if (text.size() % 4 == 1) return fail("invalid base64 length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value_of(c, alphabet);
    if (v < 0) return fail("invalid base64 character");
    // Old bits shift out at the top of `acc` without harm, since at most the low 12 bits are still
    // needed.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero so that each byte string has one accepted spelling. `TQ` leaves
  // four zero bits and decodes to `M`; `TR` leaves 0001 and is refused.
  if ((acc & ((1u << bits) - 1)) != 0) return fail("non-canonical base64 trailing bits");
  return out;
}

}  // namespace

std::string base64_encode(std::string_view data) { return encode(data, kStd, true); }
std::string base64url_encode(std::string_view data) { return encode(data, kUrl, false); }

Result<std::string, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail("invalid base64 length");
  // At most two equals signs are stripped. A third, as in `a===`, stays in the text and is refused
  // by `decode` as a foreign character.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return decode(text.substr(0, text.size() - pad), kStd);
}

Result<std::string, std::string> base64url_decode(std::string_view text) { return decode(text, kUrl); }

Result<std::string, std::string> random_bytes(std::size_t count) {
  std::string out(count, '\0');
  for (std::size_t done = 0; done < count;) {
    // `getentropy` refuses requests above 256 bytes, so 300 bytes are fetched as 256 and then 44.
    const std::size_t piece = std::min<std::size_t>(256, count - done);
    if (getentropy(out.data() + done, piece) != 0) return fail(std::string(std::strerror(errno)));
    done += piece;
  }
  return out;
}

std::string uuid_v7() {
  // A process-wide monotonic millisecond clock keeps ids time-ordered even within one millisecond:
  // when the clock has not advanced, the 12-bit counter in rand_a is incremented instead.
  static std::mutex mutex;
  // Both values describe the last id handed out and are used only under `mutex`.
  static std::uint64_t last_ms = 0;
  static std::uint16_t counter = 0;
  std::uint64_t ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  // Fetched before the lock is taken, so other threads do not wait for the system call.
  auto rnd = random_bytes(10);
  std::string r = rnd.ok() ? std::move(rnd).value() : std::string(10, '\0');
  std::uint16_t seq = 0;
  {
    std::lock_guard lock(mutex);
    // Also covers a system clock that was set back: ids go on from `last_ms` until the clock
    // passes it.
    if (ms <= last_ms) {
      ms = last_ms;
      counter = static_cast<std::uint16_t>(counter + 1);
      if (counter > 0x0FFF) {  // counter exhausted: borrow the next millisecond
        ++ms;
        counter = 0;
      }
    } else {
      // A new millisecond starts the counter at a random value of at most 0x7F0, which leaves more
      // than 2,000 increments before it overflows 12 bits.
      counter = static_cast<std::uint16_t>((static_cast<unsigned char>(r[0]) << 4) & 0x07FF);
    }
    last_ms = ms;
    seq = counter;
  }
  unsigned char b[16];
  // The highest byte goes first, so that comparing the ids as text compares their times.
  for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(ms >> (8 * (5 - i)));
  // The upper four bits hold version 7 and the lower four the top of the counter; the next byte
  // holds the rest of it.
  b[6] = static_cast<unsigned char>(0x70 | ((seq >> 8) & 0x0F));
  b[7] = static_cast<unsigned char>(seq & 0xFF);
  // The top two bits are fixed to the variant 10, leaving six random ones.
  b[8] = static_cast<unsigned char>(0x80 | (static_cast<unsigned char>(r[2]) & 0x3F));
  for (int i = 9; i < 16; ++i) b[i] = static_cast<unsigned char>(r[i - 6]);
  const std::string hex = hex_lower(b, sizeof b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace core
