#include "commands/app.hpp"
#include "commands/auth_commands.hpp"
#include "commands/content_proxy.hpp"
#include "commands/window_commands.hpp"

namespace commands {

// One line per module that owns commands.
void register_all(Dispatcher& dispatcher, AppContext& app) {
  register_window_commands(dispatcher, app);
  register_auth_commands(dispatcher, app);
  content_proxy::register_content_proxy_commands(dispatcher, app);
}

}  // namespace commands
