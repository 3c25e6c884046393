#include "patcher/files/safe_path.hpp"

#include <vector>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace patcher {
namespace {

// Calls `visit` with each "/"-separated component of the path, empty ones included.
template <class Visit>
void for_each_part(std::string_view path, Visit visit) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    visit(path.substr(start, end - start));
    start = end + 1;
  }
}

bool has_drive_prefix(std::string_view path) {
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

bool has_root_or_drive(std::string_view path) {
  return (!path.empty() && path.front() == '/') || has_drive_prefix(path);
}

}  // namespace

bool is_plain_file_name(std::string_view name) {
  constexpr std::string_view kSeparatorsAndNul("/\\\0", 3);
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(kSeparatorsAndNul) == std::string_view::npos && !has_drive_prefix(name);
}

bool is_safe_relative_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos || has_root_or_drive(name)) return false;
  int depth = 0;
  bool climbs_out = false;
  for_each_part(name, [&](std::string_view part) {
    if (part.empty() || part == ".") return;
    if (part == "..") {
      climbs_out |= --depth < 0;
    } else {
      ++depth;
    }
  });
  return !climbs_out;
}

std::string normalized_relative_name(std::string_view safe_name) {
  std::vector<std::string_view> kept;
  for_each_part(safe_name, [&kept](std::string_view part) {
    if (part.empty() || part == ".") return;
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
    } else {
      kept.push_back(part);
    }
  });
  std::string out;
  for (std::string_view part : kept) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

bool is_normalized_relative_name(std::string_view name) {
  bool normal = true;
  for_each_part(name, [&normal](std::string_view part) { normal &= !part.empty() && part != "." && part != ".."; });
  return normal;
}

std::optional<std::string> rebuild_relative_path(std::string_view name) {
  if (name.find('\0') != std::string_view::npos || has_root_or_drive(name)) return std::nullopt;
  std::string out;
  bool climbs = false;
  for_each_part(name, [&](std::string_view part) {
    if (part.empty() || part == ".") return;
    climbs |= part == "..";
    if (!out.empty()) out += '/';
    out += part;
  });
  if (climbs || out.empty()) return std::nullopt;
  return out;
}

bool is_protected_user_config_entry(std::string_view relative_path) {
  // The last component, with empty and "." components dropped as a path walk drops them.
  std::string_view last;
  for_each_part(relative_path, [&last](std::string_view part) {
    if (!part.empty() && part != ".") last = part;
  });
  if (last.empty() || last == ".." || !core::is_valid_utf8(last)) return false;
  return last.size() == 11 && core::iequals_ascii(last, "client.toml");
}

}  // namespace patcher
