// close_launcher: the one window command of the table.
#pragma once

#include "commands/app.hpp"

namespace commands {
void register_window_commands(Dispatcher& dispatcher, AppContext& app);
}
