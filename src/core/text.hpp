// Text helpers shared by every module: Unicode-aware trimming and ASCII case handling.
#pragma once

#include <string>
#include <string_view>

namespace core {

// Removes leading and trailing Unicode White_Space code points (UTF-8 input; invalid bytes are kept).
std::string_view trim(std::string_view text);
std::string trim_copy(std::string_view text);

// Trimmed text, or empty when only white space: arguments that are "not given" when empty.
inline bool is_blank(std::string_view text) { return trim(text).empty(); }

std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix);
bool ends_with_ascii_ci(std::string_view text, std::string_view suffix);

// Removes every trailing '/' character.
std::string_view strip_trailing_slashes(std::string_view text);

}  // namespace core
