// Event names and the window signals that accompany long-running work.
#pragma once

#include <string_view>

#include "core/shell.hpp"

namespace commands {

inline constexpr std::string_view kPatchProgressEvent = "patch_progress";
inline constexpr std::string_view kAuthLoginUrlEvent = "auth_login_url";
// The opener started for the sign-in page gave up: {"authorizationUrl", "error"}. The sign-in
// keeps waiting; the player can open the address by hand.
inline constexpr std::string_view kAuthBrowserOpenFailedEvent = "auth_browser_open_failed";
// A sign-in succeeded but will not survive a restart: no OS keyring could keep it. {"reason"}
inline constexpr std::string_view kAuthKeyringUnavailableEvent = "auth_keyring_unavailable";
inline constexpr std::string_view kClientExitedEvent = "client_exited";
inline constexpr std::string_view kClientCrashedEvent = "client_crashed";

// Maps a patch status and percentage to the progress indicator: "error" → error 100,
// "checking" → indeterminate, "downloading"/"verifying"/"extracting" → normal with the percentage
// rounded half away from zero and clamped to 0..100 (NaN → 0), anything else → none.
core::ProgressBarState resolve_progress_bar_state(std::string_view status, float percent);

// Shows the indicator for one progress step; failures are ignored.
void update_window_progress(core::MainWindow& window, std::string_view status, float percent);

// Un-minimises, shows and focuses the main window, if there is one.
void reveal_main_window(core::Shell& shell);

}  // namespace commands
