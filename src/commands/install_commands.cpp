#include "commands/install_commands.hpp"

#include "commands/install_dir.hpp"
#include "core/text.hpp"
#include "patcher/patcher.hpp"

namespace commands {
namespace {

Json report_json(const patcher::UninstallReport& report) {
  Json out = Json::object();
  out["removedFiles"] = report.removed_files;
  out["removedBytes"] = report.removed_bytes;
  out["keptFiles"] = report.kept_files;
  return out;
}

runtime::Task<CommandResult> uninstall_game(AppContext& app, std::optional<std::string> install_dir, bool dry_run) {
  const std::filesystem::path dir = resolve_install_dir(core::optional_view(install_dir), std::nullopt);
  if (!dry_run) {
    if (auto busy = installation_busy(app)) co_return core::fail(std::move(*busy));
  }
  auto work = [dir, dry_run] { return patcher::uninstall_installation(dir, dry_run); };
  auto report = co_await patcher::offload_async(app.runtime, std::move(work));
  if (!report) co_return core::fail(report.error().command_error());
  co_return report_json(*report);
}

Json move_progress_json(const patcher::MoveProgress& p) {
  Json out = Json::object();
  out["status"] = p.status;
  out["doneFiles"] = p.done_files;
  out["totalFiles"] = p.total_files;
  out["doneBytes"] = p.done_bytes;
  out["totalBytes"] = p.total_bytes;
  out["currentFile"] = p.current_file;
  return out;
}

runtime::Task<CommandResult> move_game_install(AppContext& app, std::optional<std::string> install_dir,
                                               std::string target_dir) {
  const std::filesystem::path source = resolve_install_dir(core::optional_view(install_dir), std::nullopt);
  const std::string target = core::trim_copy(target_dir);
  if (target.empty()) co_return core::fail(std::string("targetDir is empty"));
  if (auto busy = installation_busy(app)) co_return core::fail(std::move(*busy));
  patcher::MoveOptions options;
  options.source = source;
  options.target = target;
  options.free_space = app.update_free_space;
  core::Shell& shell = app.shell;
  options.progress = [&shell](const patcher::MoveProgress& p) { shell.emit(kMoveProgressEvent, move_progress_json(p)); };
  auto work = [&options]() -> core::Result<patcher::MoveReport, std::string> {
    if (auto refusal = patcher::move_refusal(options)) return core::fail(std::move(*refusal));
    auto moved = patcher::move_installation(options);
    if (!moved) return core::fail(moved.error().command_error());
    return std::move(moved).value();
  };
  auto ran = co_await patcher::offload_async(app.runtime, std::move(work));
  if (!ran) co_return core::fail(ran.error().command_error());
  if (!*ran) co_return core::fail(ran->error());
  const patcher::MoveReport& moved = ran->value();
  Json out = Json::object();
  out["files"] = moved.files;
  out["bytes"] = moved.bytes;
  out["renamed"] = moved.renamed;
  co_return out;
}

}  // namespace

bool hold_close_for_update(AppContext& app) {
  if (!app.update_runs.hold_close()) return false;
  app.shell.emit(kCloseRequestedEvent, Json(nullptr));
  return true;
}

std::optional<std::string> installation_busy(AppContext& app) {
  if (app.update_runs.any_running()) return std::string(kUpdateRunningError);
  if (app.state.client_running.load()) return std::string(kGameRunningError);
  return std::nullopt;
}

void register_install_commands(Dispatcher& dispatcher, AppContext& app) {
  // {"removedFiles", "removedBytes", "keptFiles"}; with dryRun, what an uninstall would do.
  dispatcher.add_async("uninstall_game", {{"installDir", ArgType::String}, {"dryRun", ArgType::Boolean}},
                       [&app](Args args) {
                         return uninstall_game(app, args.string("installDir"), args.boolean("dryRun").value_or(false));
                       });
  // The free bytes of the file system that holds (or will hold) the folder.
  dispatcher.add_sync("get_free_space", {{"path", ArgType::String, true}}, [&app](const Args& args) -> CommandResult {
    const std::filesystem::path folder = patcher::nearest_existing_folder(core::trim_copy(*args.string("path")));
    auto free = app.update_free_space(folder);
    if (!free) return core::fail(free.error());
    return Json(*free);
  });
  // {"files", "bytes", "renamed"}, with `move_progress` events on the way.
  dispatcher.add_async("move_game_install", {{"installDir", ArgType::String}, {"targetDir", ArgType::String, true}},
                       [&app](Args args) {
                         return move_game_install(app, args.string("installDir"), args.string("targetDir").value_or(""));
                       });
}

}  // namespace commands
