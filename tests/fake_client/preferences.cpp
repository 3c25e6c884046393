/*
 * Reads three settings from a small subset of TOML, line by line, remembering the latest table
 * header so that a key counts only under its own table.
 */
#include "preferences.hpp"

#include <fstream>
#include <string_view>

#include "text.hpp"

namespace fake_client {

std::optional<Preferences> read_preferences(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  Preferences prefs;
  std::string table;
  for (std::string line; std::getline(in, line);) {
    // Without a '#', find gives npos and substr keeps the whole line.
    const std::string text(trim(std::string_view(line).substr(0, line.find('#'))));
    if (text.starts_with('[') && text.ends_with(']')) {
      table = std::string(trim(std::string_view(text).substr(1, text.size() - 2)));
      continue;
    }
    const auto equals = text.find('=');
    if (equals == std::string::npos) continue;
    const std::string key(trim(std::string_view(text).substr(0, equals)));
    const std::string value(trim(std::string_view(text).substr(equals + 1)));
    // Values stay plain text, neither converted nor validated; when a key is repeated, the last
    // one wins.
    if (table == "graphics" && key == "fullscreen") prefs.fullscreen = value;
    if (table == "graphics" && key == "vsync") prefs.vsync = value;
    if (table == "interface" && key == "language") prefs.language = value;
  }
  return prefs;
}

}  // namespace fake_client
