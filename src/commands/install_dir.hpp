// Which installation folder a command means: the folder the interface passed, or the default
// folder of the release channel (the platform profile's).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/app.hpp"

namespace commands {

// The trimmed folder text when it is not empty (not otherwise checked); else the channel's
// default installation folder.
std::filesystem::path resolve_install_dir(std::optional<std::string_view> install_dir,
                                          std::optional<std::string_view> channel);

// The channel's default installation folder as text.
std::string get_default_install_dir(std::optional<std::string_view> channel);

// Registers `get_default_install_dir`.
void register_install_dir_commands(Dispatcher& dispatcher, AppContext& app);

}  // namespace commands
