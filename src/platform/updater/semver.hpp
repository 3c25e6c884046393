// Semantic versions (MAJOR.MINOR.PATCH[-PRE][+BUILD]) and their precedence: a pre-release orders
// below its release, build metadata is ignored. Leading "v" characters are not part of a version.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::updater {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers
  std::string build;             // build metadata, kept for text() only

  std::string text() const;  // canonical form, without any "v"
};

// Strict parse; nullopt when the text is not a semantic version.
std::optional<Version> parse_version(std::string_view text);

// Precedence order (build metadata ignored).
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace platform::updater
