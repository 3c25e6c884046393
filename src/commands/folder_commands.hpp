// The installation-folder commands: is_game_ready, open_install_directory, open_crashes_directory.
#pragma once

#include <filesystem>

#include "commands/app.hpp"
#include "core/result.hpp"
#include "core/shell.hpp"

namespace commands {

// Creates the folder (and its parents, 0777 before the umask) when its metadata cannot be read,
// then hands it to the system opener without waiting. Errors are the operating system's texts.
core::Status open_directory_in_os(core::Shell& shell, const std::filesystem::path& path);

void register_folder_commands(Dispatcher& dispatcher, AppContext& app);

}  // namespace commands
