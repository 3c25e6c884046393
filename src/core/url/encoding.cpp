/*
 * Converts between UTF-8 bytes and code points and applies or removes percent-encoding. Decoding
 * is a state machine that replaces malformed input instead of failing, so these functions report
 * no errors. Both encoders ask in_set which characters must be escaped, one working on code points
 * and the other on bytes that are already UTF-8.
 */
#include "core/url/encoding.hpp"

namespace core::url::detail {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool in_set(char32_t c, EncodeSet set) {
  auto one_of = [c](std::u32string_view chars) { return chars.find(c) != std::u32string_view::npos; };
  // Controls, DEL and everything beyond ASCII belong to every set, so the switch only lists
  // printable characters.
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::kC0Control:
      return false;
    case EncodeSet::kFragment:
      return one_of(U" \"<>`");
    case EncodeSet::kQuery:
      return one_of(U" \"#<>");
    case EncodeSet::kSpecialQuery:
      return one_of(U" \"#<>'");
    case EncodeSet::kPath:
      return one_of(U" \"#<>?`{}");
    case EncodeSet::kUserinfo:
      return one_of(U" \"#<>?`{}/:;=@[\\]^|");
    case EncodeSet::kComponent:
      return one_of(U" \"#<>?`{}/:;=@[\\]^|$%&+,");
    case EncodeSet::kFormUrlencoded:
      return one_of(U" \"#<>?`{}/:;=@[\\]^|$%&+,!'()~");
  }
  return true;
}

void append_percent_byte(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0F];
}

}  // namespace

std::u32string utf8_decode(std::string_view bytes) {
  std::u32string out;
  // Each byte yields at most one code point, so this is enough room.
  out.reserve(bytes.size());
  char32_t code_point = 0;
  int needed = 0;
  int seen = 0;
  // The range allowed for the next continuation byte; some lead bytes narrow it for the first one
  // only.
  unsigned lower = 0x80;
  unsigned upper = 0xBF;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (needed == 0) {
      if (byte <= 0x7F) {
        out += static_cast<char32_t>(byte);
      } else if (byte >= 0xC2 && byte <= 0xDF) {
        needed = 1;
        code_point = byte & 0x1F;
      } else if (byte >= 0xE0 && byte <= 0xEF) {
        // E0 followed by less than A0 would be overlong, and ED followed by more than 9F would be
        // a surrogate.
        if (byte == 0xE0) lower = 0xA0;
        if (byte == 0xED) upper = 0x9F;
        needed = 2;
        code_point = byte & 0x0F;
      } else if (byte >= 0xF0 && byte <= 0xF4) {
        // F0 followed by less than 90 would be overlong, and F4 followed by more than 8F would
        // pass U+10FFFF.
        if (byte == 0xF0) lower = 0x90;
        if (byte == 0xF4) upper = 0x8F;
        needed = 3;
        code_point = byte & 0x07;
      } else {
        out += kReplacement;
      }
      continue;
    }
    if (byte < lower || byte > upper) {
      // The sequence ends before this byte, which starts afresh.
      code_point = 0;
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      out += kReplacement;
      // Cancels the loop's increment so the byte is read again as a start. E2 41 gives U+FFFD and
      // then "A". A lead byte came before, so i is at least 1.
      --i;
      continue;
    }
    lower = 0x80;
    upper = 0xBF;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    code_point = (code_point << 6) | (byte & 0x3F);
    if (++seen == needed) {
      out += code_point;
      code_point = 0;
      needed = seen = 0;
    }
  }
  // The input ended inside a sequence; the unfinished part counts as one error.
  if (needed != 0) out += kReplacement;
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string utf8_encode(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t c : code_points) append_utf8(out, c);
  return out;
}

void append_percent_encoded(std::string& out, char32_t code_point, EncodeSet set) {
  if (!in_set(code_point, set)) {
    // Outside the set the code point lies in 0x20..0x7E, so the cast to char loses nothing.
    out += static_cast<char>(code_point);
    return;
  }
  std::string bytes;
  append_utf8(bytes, code_point);
  // U+00E9 has the bytes C3 A9 and comes out as "%C3%A9".
  for (char b : bytes) append_percent_byte(out, static_cast<unsigned char>(b));
}

std::string percent_encode_bytes(std::string_view bytes, EncodeSet set, bool space_as_plus) {
  std::string out;
  out.reserve(bytes.size());
  for (char b : bytes) {
    const auto byte = static_cast<unsigned char>(b);
    // Must come before the set test, which would turn the space into "%20" for the form set.
    if (space_as_plus && byte == ' ') {
      out += '+';
    } else if (in_set(byte, set)) {
      append_percent_byte(out, byte);
    } else {
      out += b;
    }
  }
  return out;
}

std::string percent_decode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '%' && i + 2 < bytes.size() && is_ascii_hex_digit(static_cast<unsigned char>(bytes[i + 1])) &&
        is_ascii_hex_digit(static_cast<unsigned char>(bytes[i + 2]))) {
      out += static_cast<char>(hex_value(static_cast<unsigned char>(bytes[i + 1])) * 16 +
                               hex_value(static_cast<unsigned char>(bytes[i + 2])));
      // Skips the two digits, and decoded bytes are not scanned again: "%2541" becomes "%41", not
      // "A".
      i += 2;
    } else {
      out += bytes[i];
    }
  }
  return out;
}

}  // namespace core::url::detail
