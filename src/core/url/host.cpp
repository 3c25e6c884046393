/*
 * Turns the host part of a URL into its normalised text or a ParseError. parse_host picks the
 * route: bracketed input is IPv6, an opaque host is only checked and escaped, and other input is
 * decoded and converted to an ASCII domain. A domain whose last label looks numeric must then
 * parse as IPv4. Addresses go through a numeric form and are written anew, so different spellings
 * of one address give the same text.
 */
#include "core/url/host.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/url/encoding.hpp"

namespace core::url::detail {
namespace {

using Ipv6Address = std::array<std::uint16_t, 8>;

bool is_forbidden_host_code_point(char32_t c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Stricter than the opaque rule: '%' is refused too, since a domain has already been
// percent-decoded when this is asked.
bool is_forbidden_domain_code_point(char32_t c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Always returns at least one part; empty text gives one empty part, which lets callers use
// back().
std::vector<std::string_view> split_on_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Values beyond any valid address are clamped here, so a long digit string cannot overflow.
constexpr std::uint64_t kNumberCeiling = std::uint64_t{1} << 40;

// One dotted part: decimal, "0x" hexadecimal or "0" octal. None when it is not a number.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  // The prefix is removed before the digits are read, so "0x" alone is 0. A lone "0" stays
  // decimal.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char ch : input) {
    const auto c = static_cast<unsigned char>(ch);
    unsigned digit = 0;
    if (radix == 16 && is_ascii_hex_digit(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (is_ascii_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    // The ceiling of 2^40 lies above the largest limit in parse_ipv4, 2^32, so a clamped number is
    // still refused there.
    if (value > kNumberCeiling) value = kNumberCeiling;
  }
  return value;
}

bool ends_in_number(std::string_view domain) {
  auto parts = split_on_dots(domain);
  // One trailing dot is ignored, so "1.2.3.4." still counts as numeric; an empty domain does not.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

Result<std::uint32_t, ParseError> parse_ipv4(std::string_view input) {
  auto parts = split_on_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail(ParseError::kInvalidIpv4Address);
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number) return fail(ParseError::kInvalidIpv4Address);
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail(ParseError::kInvalidIpv4Address);
  }
  // The last number fills all bytes the earlier ones leave: with four parts the limit is 2^8, with
  // two 2^24, with one 2^32.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail(ParseError::kInvalidIpv4Address);
  std::uint64_t address = numbers.back();
  // For "127.1" the sum is 1 + (127 << 24), which is 127.0.0.1.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out += '.';
  }
  return out;
}

// Reads pieces from left to right into address, noting where "::" stood, and moves the pieces
// after it to the end once their number is known.
Result<Ipv6Address, ParseError> parse_ipv6(std::u32string_view input) {
  Ipv6Address address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  // Past the end this gives a value no code point has, so looking ahead needs no bounds check.
  auto at = [&input](std::size_t i) -> char32_t { return i < input.size() ? input[i] : 0xFFFFFFFF; };
  constexpr char32_t kEnd = 0xFFFFFFFF;
  const auto failure = fail(ParseError::kInvalidIpv6Address);

  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return failure;
    pointer += 2;
    // The "::" takes up one zero piece at once, and compress is the index of the piece after it.
    compress = ++piece_index;
  }
  while (at(pointer) != kEnd) {
    if (piece_index == 8) return failure;
    if (at(pointer) == ':') {
      // A second "::" would leave the number of zeros on each side undecided.
      if (compress) return failure;
      ++pointer;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_ascii_hex_digit(at(pointer))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(pointer)));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return failure;
      // The digits just read as hexadecimal were the first decimal number, so go back and read
      // them again.
      pointer -= length;
      // Two pieces must still be free, so the index can be 6 at most.
      if (piece_index > 6) return failure;
      int numbers_seen = 0;
      while (at(pointer) != kEnd) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return failure;
          }
        }
        if (!is_ascii_digit(at(pointer))) return failure;
        while (is_ascii_digit(at(pointer))) {
          const unsigned number = at(pointer) - '0';
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            // A number starting with 0 may have no further digit: "0" passes, "01" fails.
            return failure;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return failure;
          ++pointer;
        }
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return failure;
      break;
    }
    if (at(pointer) == ':') {
      ++pointer;
      // A single colon at the end is an error; after "1::" the second colon is still there, so
      // that passes.
      if (at(pointer) == kEnd) return failure;
    } else if (at(pointer) != kEnd) {
      return failure;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    // Swaps the pieces after "::" to the back, last one first, leaving zeros in the gap. For "::1"
    // compress is 1 and piece_index 2, so one swap moves the 1 from index 1 to index 7.
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return failure;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6Address& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> compress;
  // Starting at 1 keeps a single zero piece from being shortened, and the strict comparison below
  // keeps the earlier of two equal runs.
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < address.size();) {
    std::size_t run = 0;
    while (i + run < address.size() && address[i + run] == 0) ++run;
    if (run > best_length) {
      best_length = run;
      compress = i;
    }
    i += run == 0 ? 1 : run;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  bool ignore_zero = false;
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // After an earlier piece its own ':' is already written, so one more completes the "::".
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (address[i] >> shift) & 0xF;
      // Drops leading zeros but keeps the last digit, so a zero piece is written as "0".
      if (leading && nibble == 0 && shift != 0) continue;
      leading = false;
      out += kHex[nibble];
    }
    if (i != 7) out += ':';
  }
  return out;
}

Result<std::string, ParseError> parse_opaque_host(std::u32string_view input) {
  std::string out;
  for (char32_t c : input) {
    if (is_forbidden_host_code_point(c)) return fail(ParseError::kInvalidHostCharacter);
    // '%' is neither forbidden nor in this set, so escapes already in the input pass through
    // unchanged.
    append_percent_encoded(out, c, EncodeSet::kC0Control);
  }
  return out;
}

}  // namespace

Result<std::string, ParseError> parse_host(std::u32string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return fail(ParseError::kInvalidIpv6Address);
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return fail(address.error());
    return "[" + serialize_ipv6(*address) + "]";
  }
  if (is_opaque) return parse_opaque_host(input);

  // Escapes are decoded first, so "ex%61mple.com" and "example.com" are the same host.
  const std::u32string domain = utf8_decode(percent_decode(utf8_encode(input)));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  // Checked after decoding, so a character hidden in an escape, such as "%2F" for '/', is refused
  // here if it is still present.
  for (char c : *ascii) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return fail(ParseError::kInvalidDomainCharacter);
    }
  }
  if (ends_in_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return fail(address.error());
    return serialize_ipv4(*address);
  }
  return ascii;
}

}  // namespace core::url::detail
