#include "commands/folder_commands.hpp"

#include "commands/install_dir.hpp"
#include "core/fs.hpp"
#include "core/platform_profile.hpp"
#include "core/text.hpp"
#include "launcher/installed_game.hpp"

namespace commands {
namespace {

CommandResult to_command_result(const core::Status& status) {
  if (!status) return core::fail(status.error());
  return Json(nullptr);
}

}  // namespace

core::Status open_directory_in_os(core::Shell& shell, const std::filesystem::path& path) {
  // Without this step a folder that nothing has created yet could not be opened. A failed creation
  // is returned at once and the opener is not called.
  if (!core::metadata(path)) {
    if (auto created = core::create_dirs(path, 0777); !created) return created;
  }
  return shell.open_path(path.string());
}

void register_folder_commands(Dispatcher& dispatcher, AppContext& app) {
  dispatcher.add_sync("is_game_ready", {{"installDir", ArgType::String}}, [](const Args& args) -> CommandResult {
    const auto install_dir = args.string("installDir");
    return Json(launcher::is_game_installed(resolve_install_dir(core::optional_view(install_dir), std::nullopt)));
  });

  dispatcher.add_sync("open_install_directory", {{"installDir", ArgType::String}, {"channel", ArgType::String}},
                      [&app](const Args& args) -> CommandResult {
                        const auto install_dir = args.string("installDir");
                        const auto channel = args.string("channel");
                        return to_command_result(
                            open_directory_in_os(app.shell, resolve_install_dir(core::optional_view(install_dir), core::optional_view(channel))));
                      });

  dispatcher.add_sync("open_crashes_directory", {}, [&app](const Args&) -> CommandResult {
    return to_command_result(open_directory_in_os(app.shell, core::user_data_dir() / "crashes"));
  });
}

}  // namespace commands
