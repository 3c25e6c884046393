#include "core/text.hpp"

#include <algorithm>
#include <cstdint>

#include "core/utf8.hpp"

namespace core {
namespace {

// Length of the white-space character that ends at text[end-1], or 0.
std::size_t trailing_space_len(std::string_view text, std::size_t end) {
  std::size_t start = end;
  // Steps back over continuation bytes (10xxxxxx) to the lead byte, at most four bytes. For E3 80
  // 80 ending at 3, start becomes 0.
  for (int i = 0; i < 4 && start > 0; ++i) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
  }
  const DecodedChar c = decode_utf8_at(text, start);
  // The length must reach end exactly: in 20 80 the space decodes with length 1, but the stray 80
  // makes the end 2, so the answer is 0 and the bytes stay.
  return (c.valid && start + c.length == end && is_unicode_white_space(c.code_point)) ? c.length : 0;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const DecodedChar c = decode_utf8_at(text, begin);
    if (!c.valid || !is_unicode_white_space(c.code_point)) break;
    begin += c.length;
  }
  std::size_t end = text.size();
  // Stopping at begin keeps the two ends from crossing when the text is all white space.
  while (end > begin) {
    const std::size_t len = trailing_space_len(text, end);
    if (len == 0) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

std::string trim_copy(std::string_view text) { return std::string(trim(text)); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals_ascii(text.substr(0, prefix.size()), prefix);
}

// A text of slashes alone becomes empty, so "/" does not survive.
std::string_view strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

std::optional<std::string_view> optional_view(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    if (newline == std::string_view::npos) {
      text = {};
    } else {
      text.remove_prefix(newline + 1);
      // Only a line ended by a line feed loses its carriage return; in "a\r\nb\r" the lines are
      // "a" and "b\r".
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    lines.push_back(line);
  }
  return lines;
}

void replace_all(std::string& text, std::string_view from, std::string_view to, bool ignore_ascii_case) {
  // An empty pattern would match at every position without moving start, and the loop would never
  // end.
  if (from.empty()) return;
  std::string out;
  std::size_t start = 0;
  auto find = [&](std::size_t at) -> std::size_t {
    if (!ignore_ascii_case) return text.find(from, at);
    // Adding to i rather than subtracting sizes avoids unsigned wrap-around when the pattern is
    // longer than the text.
    for (std::size_t i = at; i + from.size() <= text.size(); ++i) {
      if (iequals_ascii(std::string_view(text).substr(i, from.size()), from)) return i;
    }
    return std::string::npos;
  };
  for (std::size_t hit = find(0); hit != std::string::npos; hit = find(start)) {
    // Searching goes on in the old text, so inserted text is not matched again: "a" to "aa" turns
    // "aba" into "aabaa".
    out.append(text, start, hit - start).append(to);
    start = hit + from.size();
  }
  // Each hit moves start past zero, so zero here means no hit and the text is left as it was.
  if (start == 0) return;
  out.append(text, start, std::string::npos);
  text = std::move(out);
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(items[i]);
  }
  return out;
}

}  // namespace core
