// The game client's commands: get_installed_game_version, launch_game (with the session watcher),
// consume_pending_crash_report, read_client_preferences and write_client_preferences.
#pragma once

#include <string>

#include "client_config/preferences.hpp"
#include "commands/app.hpp"
#include "core/result.hpp"

namespace commands {

inline constexpr std::string_view kClientAlreadyRunning = "client_already_running: Client is already running";

// The `preferences` argument of write_client_preferences; a member of the wrong type is an
// argument error.
core::Result<client_config::ClientPreferencesUpdate, std::string> parse_preferences_update(const Json& object);

void register_launch_commands(Dispatcher& dispatcher, AppContext& app);

// Completes once no game client runs (at once when none does) and from then on holds the client
// slot, so no launch begins before a restart replaces the process: the new image would otherwise
// inherit the client and never report its end. `release_client_slot` gives the slot back when the
// restart did not happen.
runtime::Task<void> hold_client_slot(AppContext& app);
void release_client_slot(AppContext& app);

}  // namespace commands
