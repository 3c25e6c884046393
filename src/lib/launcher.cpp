#include "lib/launcher.hpp"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>

#include "commands/auth_commands.hpp"
#include "commands/events.hpp"
#include "commands/install_commands.hpp"
#include "commands/launch_commands.hpp"
#include "core/platform_profile.hpp"
#include "core/text.hpp"
#include "lib/app_config.hpp"
#include "logging/log_commands.hpp"
#include "logging/logged_shell.hpp"
#include "platform/gtk/gtk_shell.hpp"
#include "platform/platform_commands.hpp"
#include "platform/process_control.hpp"
#include "platform/single_instance.hpp"
#include "platform/updater/install.hpp"
#include "platform/updater/updater.hpp"
#include "platform/web_sandbox.hpp"
#include "talvex/build_settings.hpp"

const platform::AssetTable& talvex_interface_assets();

namespace launcher_lib {
namespace {

// Few malloc arenas: the launcher's threads mostly wait, and one arena per thread that ever
// allocated costs resident memory for nothing.
constexpr int kMallocArenas = 2;

std::string start_up_record(const LaunchConfig& config, const std::filesystem::path& data_dir,
                            runtime::Runtime& runtime) {
  return "Talvex Launcher " + config.version + " starting, pid " + std::to_string(::getpid()) + "; " +
         platform::gtk::toolkit_versions() + "; CDN " + std::string(talvex::settings::kCdnBaseUrl) +
         ", identity provider " + std::string(talvex::settings::kOidcIssuerUrl) + ", API " +
         std::string(talvex::settings::kApiBaseUrl) + ", content " + std::string(talvex::settings::kCmsBaseUrl) +
         "; update feed " + config.update_endpoint + "; data folder " + data_dir.string() + "; up to " +
         std::to_string(runtime.task_pool().max_threads()) + " task and " +
         std::to_string(runtime.blocking_pool().max_threads()) + " blocking threads";
}

}  // namespace

LaunchConfig embedded_config() {
  LaunchConfig config;
  config.version = std::string(talvex::settings::kLauncherVersion);
  config.update_endpoint = std::string(core::strip_trailing_slashes(core::trim(talvex::settings::kCdnBaseUrl))) + std::string(kFeedPath);
  config.update_public_key = std::string(talvex::settings::kUpdatePublicKey);
  config.assets = &talvex_interface_assets();
  return config;
}

core::Status run() { return run(embedded_config()); }

core::Status run(const LaunchConfig& config) {
  ::mallopt(M_ARENA_MAX, kMallocArenas);
  // 1. The shared HTTP client comes first; nothing else exists when it fails.
  auto client = http::Client::create(commands::shared_http_client_options());
  if (!client) return core::fail("Failed to initialize launcher HTTP client: " + client.error());
  platform::reap_inherited_children();

  // 2. The shell with its runtime. The process ends inside this function once the loop has run,
  // so everything below lives as long as the launcher.
  runtime::Runtime runtime;
  // An earlier build kept everything in one folder; it moves to its new place before anything
  // below creates folders there.
  const core::LegacyDataMove moved = core::move_legacy_data_dir();
  const auto data_dir = core::user_data_dir();
  const auto log = logging::Log::open(core::launcher_log_dir());
  log->info(start_up_record(config, data_dir, runtime));
  if (moved.outcome == core::LegacyDataMove::Outcome::Moved) log->info(moved.describe());
  if (moved.outcome == core::LegacyDataMove::Outcome::Left) log->warn(moved.describe());
  auto shell_config = main_window_config();
  const bool sandboxed = shell_config.sandbox;
  shell_config.assets = config.assets;
  shell_config.start_path = config.start_path;
  shell_config.storage_dir = data_dir / "webview";
  shell_config.cache_dir = core::web_view_cache_dir();
  shell_config.document_start_scripts = config.document_start_scripts;
  platform::gtk::GtkShell shell(std::move(shell_config));
  logging::LoggedShell logged_shell(shell, log);

  // 3.-5. Managed objects: runtime state (inside the context), sign-in service, HTTP client.
  commands::AppContext app(runtime, logged_shell, std::move(*client));
  app.auth = commands::make_default_auth_service(runtime);
  app.notify = [&shell](const std::string& title, const std::string& body) { return shell.notify_from_any_thread(title, body); };

  // 6. Platform services, in order: single-instance guard (acquired while building, below), the
  // OS opener (the shell's), the self-updater, process control.
  const auto self = platform::current_launch_request();
  auto executable = platform::updater::running_executable();
  if (!executable) return core::fail(executable.error());
  std::unique_ptr<platform::updater::Updater> updater;
  if (talvex::settings::kSelfUpdate) {
    auto made = platform::updater::Updater::create(
        {config.update_endpoint, config.update_public_key, config.version, "", *executable,
         std::string(kUpdaterUserAgentPrefix) + config.version},
        runtime);
    if (!made) return core::fail(made.error());
    updater = std::move(*made);
  }
  platform::ProcessControl process(*executable, self.args);
  process.set_before_restart([&shell] { shell.release_for_restart(); });

  // 7. The command dispatcher, and the platform commands beside it.
  commands::Dispatcher launcher_commands(runtime);
  commands::register_all(launcher_commands, app);
  logging::register_log_commands(launcher_commands, shell, log);
  logging::record_commands(launcher_commands, log);
  if (config.extra_commands) config.extra_commands(launcher_commands, app);
  platform::PlatformServices services{
      logged_shell,
      config.version,
      updater.get(),
      &process,
      [&shell](bool) { return shell.notification_permission(); },
      [&shell](const std::string& title, const std::string& body) { return shell.notify(title, body); },
      [&app] { return commands::hold_client_slot(app); },
      [&app] { commands::release_client_slot(app); },
      !talvex::settings::kSelfUpdate,
      [&app] { return app.auth->settle(); },
      [&shell](std::string title, std::string start_dir, std::function<void(std::optional<std::string>)> done) {
        shell.choose_folder(std::move(title), std::move(start_dir), std::move(done));
      }};
  commands::Dispatcher platform_commands(runtime);
  platform::register_platform_commands(platform_commands, services);
  logging::record_commands(platform_commands, log);
  shell.set_invoke_handler([&](const std::string& name, const core::Json& args, commands::Reply reply) {
    platform::route_invocation(platform_commands, launcher_commands, name, args, std::move(reply));
  });
  shell.set_reopen_handler([&shell] { commands::reveal_main_window(shell); });
  shell.set_close_guard([&app] { return commands::hold_close_for_update(app); });

  // 9. Build: a second start hands over to the running launcher and leaves before any window.
  auto guard = platform::SingleInstance::acquire(platform::instance_dir(std::string(kAppId), data_dir / "instance"),
                                                 self, [&shell](platform::LaunchRequest) {
                                                   commands::reveal_main_window(shell);
                                                 });
  if (guard->role() == platform::SingleInstance::Role::Secondary) {
    log->info("another launcher is running: handed over to it");
    process.exit(0);
  }
  if (auto display = shell.open_display(); !display) return display;
  if (sandboxed) {
    if (auto sandbox = platform::check_web_sandbox(); !sandbox) {
      const std::string reason = "the web view's sandbox cannot start: " + sandbox.error();
      log->error(reason);
      platform::gtk::show_error_dialog(std::string(talvex::settings::kProductName), std::string(kSandboxFailureMessage),
                                       std::string(kSandboxFailureHelpBefore) + sandbox.error() +
                                           std::string(kSandboxFailureHelpAfter));
      return core::fail(reason);
    }
  }

  // 10.-11. The event loop; the window is made when the application is activated. Running tasks
  // and a running game client are left as they are.
  const int status = shell.run();
  log->info("event loop ended with status " + std::to_string(status));
  process.exit(status);
}

bool asks_for_version(int argc, const char* const* argv) {
  return argc == 2 && std::string_view(argv[1]) == "--version";
}

int print_version() {
  const std::string line = "Talvex Launcher " + std::string(talvex::settings::kLauncherVersion) + "\n";
  const bool written = std::fputs(line.c_str(), stdout) >= 0 && std::fflush(stdout) == 0;
  return written ? 0 : 1;
}

int exit_code_for(const core::Status& status) {
  if (status) return 0;
  std::fprintf(stderr, "Talvex Launcher failed to start: %s\n", status.error().c_str());
  return 1;
}

}  // namespace launcher_lib
