// The patch commands: `start_game_update` runs an update with its `patch_progress` events and the
// window's progress indicator and attention requests; `check_game_update_needed` and
// `get_remote_manifest_version` ask the CDN through the shared client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "commands/app.hpp"
#include "core/result.hpp"
#include "runtime/runtime.hpp"

namespace commands {

// The CDN base URL (trailing slashes removed) + "/live/manifest.json".
std::string default_manifest_url();
// The trimmed argument when not empty, else the default manifest URL.
std::string resolve_manifest_url(const std::optional<std::string>& manifest_url);

// `bandwidth_limit` in bytes per second for all transfers of the run; absent or 0: no limit.
runtime::Task<CommandResult> start_game_update(AppContext& app, std::optional<std::string> manifest_url,
                                               std::optional<std::string> install_dir, bool force_repair,
                                               std::optional<std::uint64_t> bandwidth_limit = std::nullopt);
runtime::Task<CommandResult> check_game_update_needed_with_client(AppContext& app,
                                                                  std::optional<std::string> manifest_url,
                                                                  std::optional<std::string> install_dir);
runtime::Task<CommandResult> get_remote_manifest_version_with_client(AppContext& app,
                                                                     std::optional<std::string> manifest_url);

// Registers the three patch commands and `get_default_install_dir`.
void register_patch_commands(Dispatcher& dispatcher, AppContext& app);

}  // namespace commands
