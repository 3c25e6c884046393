// Which client is installed in a folder: the playable-installation check and the version, read
// from "version.json" or, failing that, from the client's own "--version" output.
#pragma once

#include <chrono>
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

// How long the client may take to answer "--version"; then it counts as no answer.
inline constexpr std::chrono::seconds kVersionProbeTimeout{5};

// Blocking: reads version.json, else runs the client with "--version" and waits for it (at most
// kVersionProbeTimeout; a probe still running then is killed with its process group).
std::optional<std::string> get_game_version(const fs::path& install_dir);

// The client executable, assets/appearances.dat and assets/catalog-content.json all exist.
bool is_game_installed(const fs::path& install_dir);

}  // namespace launcher
