// Which client is installed in a folder: the playable-installation check and the version, read
// from "version.json" or, failing that, from the client's own "--version" output.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace launcher {

namespace fs = std::filesystem;

// Trimmed, leading "v"/"V" characters removed, trimmed again; none when empty.
std::optional<std::string> sanitize_version(std::string_view text);
// The sanitised string member "game_version" of a JSON object; none for anything else.
std::optional<std::string> parse_version_json(std::string_view text);

// Blocking: reads version.json, else runs the client with "--version" and waits for it.
std::optional<std::string> get_game_version(const fs::path& install_dir);

// The client executable, assets/appearances.dat and assets/catalog-content.json all exist.
bool is_game_installed(const fs::path& install_dir);

}  // namespace launcher
