// What the web view may show: the embedded interface only, at the origin app://main. Everything
// else is refused; web and mail links the user clicked go to the OS opener instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

inline constexpr std::string_view kEmbeddedScheme = "app";
inline constexpr std::string_view kEmbeddedOrigin = "app://main";

// True for URLs of the embedded origin ("app://main" followed by "/", "?", "#" or nothing).
bool is_embedded_uri(std::string_view uri);

// The asset path of an embedded URL without query and fragment ("/" for the bare origin).
std::optional<std::string> embedded_path(std::string_view uri);

// http, https and mailto URLs: the only ones handed to the OS opener.
bool is_external_url(std::string_view uri);

enum class NavigationVerdict { Allow, Refuse, OpenExternally };

// Navigation of the web view's frames. `new_window`: a link with a target or window.open;
// `user_gesture`: started by a click or key press rather than by a script on its own.
NavigationVerdict decide_navigation(std::string_view uri, bool new_window, bool user_gesture);

}  // namespace platform
