#include "commands/patch_commands.hpp"

#include "commands/events.hpp"
#include "commands/install_dir.hpp"
#include "core/platform_profile.hpp"
#include "core/text.hpp"
#include "patcher/patcher.hpp"
#include "talvex/build_settings.hpp"

namespace commands {
namespace {

}  // namespace

// Trailing slashes are removed first so that the join has exactly one: a base of `cdn/` gives
// `cdn/live/manifest.json`.
std::string default_manifest_url() {
  return std::string(core::strip_trailing_slashes(core::trim(talvex::settings::kCdnBaseUrl))) + "/live/manifest.json";
}

std::string resolve_manifest_url(const std::optional<std::string>& manifest_url) {
  if (manifest_url && !core::is_blank(*manifest_url)) return core::trim_copy(*manifest_url);
  return default_manifest_url();
}

runtime::Task<CommandResult> start_game_update(AppContext& app, std::optional<std::string> manifest_url,
                                               std::optional<std::string> install_dir, bool force_repair,
                                               std::optional<std::uint64_t> bandwidth_limit) {
  patcher::UpdateOptions options;
  options.manifest_url = resolve_manifest_url(manifest_url);
  options.install_dir = resolve_install_dir(core::optional_view(install_dir), std::nullopt);
  options.force_repair = force_repair;
  app.update_limiter->set_limit(bandwidth_limit);  // absent or 0: no limit
  options.limiter = app.update_limiter;
  options.free_space = app.update_free_space;
  options.network_retry = app.update_network_retry;
  options.retry_wake = app.update_retry_wake;
  const UpdateRuns::Handle registered = app.update_runs.begin();
  options.cancel = registered.token();

  // The window is looked up once; a window closed later keeps receiving (ignored) requests.
  const std::shared_ptr<core::MainWindow> window = app.shell.main_window();
  core::Shell& shell = app.shell;
  auto last_pct = std::make_shared<float>(0.0f);
  patcher::ProgressSink sink = [&shell, window, last_pct](patcher::PatchProgress progress) {
    *last_pct = progress.progress_pct;
    shell.emit(kPatchProgressEvent, patcher::to_json(progress));
    if (window) update_window_progress(*window, progress.status, progress.progress_pct);
  };
  auto outcome = co_await patcher::check_and_update_with_options(app.runtime, std::move(options), std::move(sink));
  if (outcome) {
    if (window) {
      window->set_progress({core::ProgressStatus::None, std::nullopt});
      if (*outcome) window->request_attention(core::AttentionKind::Informational);
    }
    co_return Json(*outcome);
  }
  const patcher::PatcherError& error = outcome.error();
  shell.emit(kPatchProgressEvent, patcher::to_json(patcher::error_progress(error)));
  if (error.kind() == patcher::PatcherErrorKind::UpdateCancelled) {
    // The player asked for it: the indicator shows where it stopped, nothing calls for attention.
    if (window) {
      core::ProgressBarState paused = resolve_progress_bar_state("downloading", *last_pct);
      paused.status = core::ProgressStatus::Paused;
      window->set_progress(paused);
    }
    co_return core::fail(error.command_error());
  }
  if (window) {
    window->set_progress({core::ProgressStatus::Error, 100u});
    window->request_attention(core::AttentionKind::Critical);
  }
  co_return core::fail(error.command_error());
}

runtime::Task<CommandResult> check_game_update_needed_with_client(AppContext& app,
                                                                  std::optional<std::string> manifest_url,
                                                                  std::optional<std::string> install_dir) {
  const std::string url = resolve_manifest_url(manifest_url);
  const std::filesystem::path dir = resolve_install_dir(core::optional_view(install_dir), std::nullopt);
  auto manifest = co_await patcher::fetch_manifest(app.runtime, *app.http, url);
  if (!manifest) co_return core::fail(manifest.error().display());
  const std::string platform_key(core::platform_key());
  auto release = manifest->releases.find(platform_key);
  if (release == manifest->releases.end()) {
    co_return core::fail("platform_not_found: Target platform " + platform_key + " not found in remote manifest");
  }
  const bool required = co_await patcher::is_update_required(app.runtime, dir, *manifest, release->second);
  co_return Json(required);
}

runtime::Task<CommandResult> get_remote_manifest_version_with_client(AppContext& app,
                                                                     std::optional<std::string> manifest_url) {
  auto manifest = co_await patcher::fetch_manifest(app.runtime, *app.http, resolve_manifest_url(manifest_url));
  // Unlike the update check, a failed fetch is not an error here: the interface gets null for an
  // unknown version.
  if (!manifest) co_return Json(nullptr);
  co_return Json(manifest->game_version);
}

void register_patch_commands(Dispatcher& dispatcher, AppContext& app) {
  register_install_dir_commands(dispatcher, app);
  dispatcher.add_async("start_game_update",
                       {{"manifestUrl", ArgType::String}, {"installDir", ArgType::String},
                        {"forceRepair", ArgType::Boolean}, {"bandwidthLimitBytesPerSecond", ArgType::UnsignedInteger}},
                       [&app](Args args) {
                         return start_game_update(app, args.string("manifestUrl"), args.string("installDir"),
                                                  args.boolean("forceRepair").value_or(false),
                                                  args.unsigned_integer("bandwidthLimitBytesPerSecond"));
                       });
  // Pauses every run in progress; each ends with update_cancelled and keeps what it fetched.
  dispatcher.add_sync("cancel_game_update", {}, [&app](const Args&) -> CommandResult {
    (void)app.update_runs.cancel_all();
    return Json(nullptr);
  });
  // Changes the limit of the run in progress (and of none, when no run is in progress).
  dispatcher.add_sync("set_update_bandwidth_limit", {{"bytesPerSecond", ArgType::UnsignedInteger}},
                      [&app](const Args& args) -> CommandResult {
                        app.update_limiter->set_limit(args.unsigned_integer("bytesPerSecond"));
                        return Json(nullptr);
                      });
  // Ends the wait of a run that waits for the network: it tries again at once.
  dispatcher.add_sync("retry_update_now", {}, [&app](const Args&) -> CommandResult {
    app.update_retry_wake->wake();
    return Json(nullptr);
  });
  dispatcher.add_async("check_game_update_needed", {{"manifestUrl", ArgType::String}, {"installDir", ArgType::String}},
                       [&app](Args args) {
                         return check_game_update_needed_with_client(app, args.string("manifestUrl"),
                                                                     args.string("installDir"));
                       });
  dispatcher.add_async("get_remote_manifest_version", {{"manifestUrl", ArgType::String}}, [&app](Args args) {
    return get_remote_manifest_version_with_client(app, args.string("manifestUrl"));
  });
}

}  // namespace commands
