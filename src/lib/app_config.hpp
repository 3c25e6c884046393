// The embedded application configuration: product, window and self-update settings.
#pragma once

#include <string_view>

#include "platform/gtk/gtk_shell.hpp"

namespace launcher_lib {

inline constexpr std::string_view kAppId = "com.talvex.launcher";
inline constexpr std::string_view kFeedPath = "/launcher/latest.json";
inline constexpr std::string_view kUpdaterUserAgentPrefix = "Talvex-Launcher-Updater/";

// The dialog shown instead of the window when the web view's sandbox cannot start; the reason
// goes between the two halves of the help text.
inline constexpr std::string_view kSandboxFailureMessage = "The launcher cannot open its window";
inline constexpr std::string_view kSandboxFailureHelpBefore =
    "Its web view runs in a sandbox (bubblewrap), and the sandbox cannot start on this system:\n\n";
inline constexpr std::string_view kSandboxFailureHelpAfter =
    "\n\nInstall the bubblewrap package, or let normal users create user namespaces (a kernel setting or a "
    "security profile may forbid it). The launcher log holds the same reason.";

// The one window, "main": 1024 × 680 at 100 % text scale and never smaller, resizable, centred,
// dark background before the page paints, no web inspector.
platform::gtk::ShellConfig main_window_config();

}  // namespace launcher_lib
