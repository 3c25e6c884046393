// The embedded application configuration: product, window and self-update settings.
#pragma once

#include <string_view>

#include "platform/gtk/gtk_shell.hpp"

namespace launcher_lib {

inline constexpr std::string_view kAppId = "com.talvex.launcher";
inline constexpr std::string_view kFeedPath = "/launcher/latest.json";
inline constexpr std::string_view kUpdaterUserAgentPrefix = "Talvex-Launcher-Updater/";

// The one window, "main": 1024 × 680 at 100 % text scale and never smaller, resizable, centred,
// dark background before the page paints, inspector on.
platform::gtk::ShellConfig main_window_config();

}  // namespace launcher_lib
