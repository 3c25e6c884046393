#include "commands/install_commands.hpp"

#include "commands/install_dir.hpp"
#include "patcher/blocking.hpp"
#include "patcher/uninstall.hpp"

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
  auto report = co_await patcher::offload(app.runtime, std::move(work));
  if (!report) co_return core::fail(report.error().command_error());
  co_return report_json(*report);
}

}  // namespace

bool hold_close_for_update(AppContext& app) {
  if (!app.update_runs.any_running()) return false;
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
}

}  // namespace commands
