// The sign-in commands: auth_get_session, auth_start_login, auth_cancel_login, auth_logout.
#pragma once

#include "commands/app.hpp"

namespace commands {

// The service the launcher starts with: default configuration, refresh token in the OS keyring.
std::shared_ptr<auth::LauncherAuthService> make_default_auth_service(runtime::Runtime& runtime);

// The browser step of a sign-in: announce the URL to the interface, then open it.
auth::BrowserCallback make_login_browser_callback(core::Shell& shell);

// Registers the four commands; creates app.auth when it is still empty.
void register_auth_commands(Dispatcher& dispatcher, AppContext& app);

}  // namespace commands
