/*
 * Registers the command that closes the main window; it answers null even when there is no window.
 */
#include "commands/window_commands.hpp"

namespace commands {

void register_window_commands(Dispatcher& dispatcher, AppContext& app) {
  dispatcher.add_sync("close_launcher", {}, [&app](const Args&) -> CommandResult {
    if (auto window = app.shell.main_window()) window->close();
    return Json(nullptr);
  });
}

}  // namespace commands
