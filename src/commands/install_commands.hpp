// Commands that act on a whole installation: `uninstall_game` removes what the launcher installed
// in a folder. Refused while an update run or the game uses the folder.
#pragma once

#include "commands/app.hpp"

namespace commands {

inline constexpr std::string_view kUpdateRunningError = "update_running: An update is running. Pause it first.";
inline constexpr std::string_view kGameRunningError = "client_running: The game is running. Close it first.";

// The refusal for work that rewrites an installation, when an update run or the game is active.
std::optional<std::string> installation_busy(AppContext& app);

void register_install_commands(Dispatcher& dispatcher, AppContext& app);

}  // namespace commands
