// Commands that act on a whole installation: `uninstall_game` removes what the launcher installed
// in a folder, `move_game_install` moves it to another. Refused while an update run or the game
// uses the folder.
#pragma once

#include "commands/app.hpp"

namespace commands {

inline constexpr std::string_view kUpdateRunningError = "update_running: An update is running. Pause it first.";
inline constexpr std::string_view kGameRunningError = "client_running: The game is running. Close it first.";

inline constexpr std::string_view kCloseRequestedEvent = "close_requested";
inline constexpr std::string_view kMoveProgressEvent = "move_progress";

// A close request of the window (title bar, keyboard, close_launcher) while an update run is in
// progress: holds the close and sends `close_requested`, so the interface can ask whether to pause
// and quit. True when the close is held.
bool hold_close_for_update(AppContext& app);

// The refusal for work that rewrites an installation, when an update run or the game is active.
std::optional<std::string> installation_busy(AppContext& app);

void register_install_commands(Dispatcher& dispatcher, AppContext& app);

}  // namespace commands
