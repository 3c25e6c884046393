// UTF-8 helpers for text that comes from files and paths: validity, lenient decoding, and the
// lossy conversion that shows invalid sequences as U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace core {

struct DecodedChar {
  char32_t code_point;  // U+FFFD for an invalid byte
  std::size_t length;   // bytes consumed, at least 1
  bool valid;
};

// Decodes the character at text[pos] (pos < text.size()). An invalid or truncated sequence counts
// as one invalid byte, so a scan always advances.
DecodedChar decode_utf8_at(std::string_view text, std::size_t pos);

bool is_valid_utf8(std::string_view text);

// The text with every invalid byte sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Unicode White_Space.
bool is_unicode_white_space(char32_t c);

}  // namespace core
