// Text helpers shared by every module: Unicode-aware trimming and ASCII case handling.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace core {

// Removes leading and trailing Unicode White_Space code points (UTF-8 input; invalid bytes are kept).
std::string_view trim(std::string_view text);
std::string trim_copy(std::string_view text);

// Trimmed text, or empty when only white space: arguments that are "not given" when empty.
inline bool is_blank(std::string_view text) { return trim(text).empty(); }

std::string ascii_lower(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix);

// Removes every trailing '/' character.
std::string_view strip_trailing_slashes(std::string_view text);

// The text of an optional string, without a copy.
std::optional<std::string_view> optional_view(const std::optional<std::string>& text);

// Lines as a text file holds them: split at line feeds, a carriage return before one dropped, and
// no empty line after a final line feed.
std::vector<std::string_view> split_lines(std::string_view text);

// Replaces every occurrence of `from` (nothing when it is empty); with `ignore_ascii_case` ASCII
// letters match in either case.
void replace_all(std::string& text, std::string_view from, std::string_view to, bool ignore_ascii_case = false);

std::string join(const std::vector<std::string>& items, std::string_view separator);

// The whole of `text` as a decimal number of type Int; nothing when any character is left over,
// the text is empty or the value does not fit.
template <class Int>
std::optional<Int> parse_whole_number(std::string_view text) {
  Int value{};
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace core
