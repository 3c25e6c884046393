// The three settings of "client.toml" that the client shares with the launcher, read by a
// line scan (the demo client needs no full TOML reader for three scalar keys).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace fake_client {

struct Preferences {
  std::optional<std::string> fullscreen;  // raw TOML values, as written
  std::optional<std::string> vsync;
  std::optional<std::string> language;
};

std::optional<Preferences> read_preferences(const std::filesystem::path& file);

}  // namespace fake_client
