// What a test finds on disk: a file's text and the names in a folder.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fs.hpp"

namespace core_test {

inline std::string read(const std::filesystem::path& path) {
  auto text = core::read_file(path);
  return text ? *text : std::string("<unreadable>");
}

// Sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace core_test
