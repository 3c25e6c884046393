// The platform operations the interface may call, under names beginning with "platform.". Only
// the names registered here are allowed; any other "platform." name is refused. They travel the
// same transport as the launcher commands and use the same argument checks.
//
//   platform.app_version                    → the launcher version
//   platform.window_set_title {title}       → null
//   platform.window_close                   → null
//   platform.open_url {url}                 → null (http, https and mailto URLs only)
//   platform.updater_check                  → null or the update record
//   platform.updater_download_and_install {handle} → null; progress as platform.updater_progress events
//   platform.restart                        → does not answer: the process is replaced (once no game
//                                             client runs)
//   platform.notification_permission {request} → "granted" | "denied" | "default"
//   platform.notify {title, body}           → null
//   platform.choose_folder {title, startDir} → the chosen folder, or null when cancelled
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "core/shell.hpp"
#include "platform/process_control.hpp"
#include "platform/updater/updater.hpp"

namespace platform {

inline constexpr std::string_view kPlatformPrefix = "platform.";
inline constexpr std::string_view kUpdaterProgressEvent = "platform.updater_progress";
inline constexpr std::string_view kSelfUpdateDisabled = "the self-updater is turned off in this build";

struct PlatformServices {
  core::Shell& shell;
  std::string version;
  updater::Updater* updater = nullptr;  // null: the updater commands fail
  ProcessControl* process = nullptr;
  std::function<std::string(bool request)> notification_permission;
  std::function<core::Status(const std::string& title, const std::string& body)> notify;
  // Completes once no game client runs and holds the slot so none starts; the restart waits for
  // it and gives the slot back when it fails. Unset: nothing to wait for.
  std::function<runtime::Task<void>()> hold_client_slot;
  std::function<void()> release_client_slot;
  // The build has no self-updater: the check offers nothing, an install is refused.
  bool self_update_disabled = false;
  // Completes once no session renewal is in flight; the restart waits for it, so that a refresh
  // token the provider just rotated is stored first. Unset: nothing to wait for.
  std::function<runtime::Task<void>()> settle_session;
  // Shows the platform's folder chooser (title, folder it opens in) and calls `done` once with the
  // chosen folder, or none when the player cancelled. Unset: the command fails.
  std::function<void(std::string title, std::string start_dir, std::function<void(std::optional<std::string>)> done)>
      choose_folder;
};

void register_platform_commands(commands::Dispatcher& table, PlatformServices& services);

std::string platform_refusal(std::string_view name);

// Sends one invocation from the interface to the platform table (names with the prefix; names it
// does not hold are refused) or to the launcher's dispatcher (every other name).
void route_invocation(commands::Dispatcher& platform, commands::Dispatcher& launcher, std::string_view name,
                      const core::Json& args, commands::Reply reply);

}  // namespace platform
