// Code-point and byte helpers the URL parser and the form codec share: UTF-8 in both directions
// and the percent-encode sets of the URL Standard.
#pragma once

#include <string>
#include <string_view>

namespace core::url::detail {

enum class EncodeSet {
  kC0Control,
  kFragment,
  kQuery,
  kSpecialQuery,
  kPath,
  kUserinfo,
  kComponent,
  kFormUrlencoded,
};

// Decodes UTF-8 into code points; each maximal invalid subsequence becomes one U+FFFD, as the
// Encoding Standard's decoder does. A byte-order mark is kept.
std::u32string utf8_decode(std::string_view bytes);

void append_utf8(std::string& out, char32_t code_point);
std::string utf8_encode(std::u32string_view code_points);

// Appends the UTF-8 bytes of code_point, each byte percent-encoded when the code point is in set.
void append_percent_encoded(std::string& out, char32_t code_point, EncodeSet set);
// Percent-encodes every byte of an already UTF-8-encoded text that is in set (bytes >= 0x80
// always are). With space_as_plus, U+0020 becomes '+' (form encoding).
std::string percent_encode_bytes(std::string_view bytes, EncodeSet set, bool space_as_plus = false);

// Replaces every "%XY" with the byte 0xXY; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view bytes);

inline bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_hex_digit(char32_t c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline bool is_ascii_alphanumeric(char32_t c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
inline char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }
inline int hex_value(char32_t c) {
  if (is_ascii_digit(c)) return static_cast<int>(c - '0');
  return static_cast<int>(ascii_lower(c) - 'a') + 10;
}

}  // namespace core::url::detail
