#include "commands/app.hpp"
#include "commands/auth_commands.hpp"
#include "commands/content_proxy.hpp"
#include "commands/folder_commands.hpp"
#include "commands/install_commands.hpp"
#include "commands/launch_commands.hpp"
#include "commands/patch_commands.hpp"
#include "commands/release_watch.hpp"
#include "commands/window_commands.hpp"

namespace commands {

// One line per module that owns commands.
void register_all(Dispatcher& dispatcher, AppContext& app) {
  register_window_commands(dispatcher, app);
  register_auth_commands(dispatcher, app);
  content_proxy::register_content_proxy_commands(dispatcher, app);
  register_patch_commands(dispatcher, app);
  register_folder_commands(dispatcher, app);
  register_install_commands(dispatcher, app);
  register_release_watch_commands(dispatcher, app);
  register_launch_commands(dispatcher, app);
}

}  // namespace commands
