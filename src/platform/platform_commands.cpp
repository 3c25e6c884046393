#include "platform/platform_commands.hpp"

#include <mutex>

#include "platform/navigation.hpp"
#include "runtime/sync.hpp"
#include "platform/opener.hpp"

namespace platform {
namespace {

using commands::Args;
using commands::ArgType;
using commands::CommandResult;
using core::Json;

const Json kNull = Json(nullptr);

void register_window(commands::Dispatcher& table, PlatformServices& services) {
  table.add_sync("platform.app_version", {}, [&services](const Args&) -> CommandResult { return Json(services.version); });
  table.add_sync("platform.window_set_title", {{"title", ArgType::String, true}},
                 [&services](const Args& args) -> CommandResult {
                   // Without a main window this does nothing and still answers null, as does the
                   // close command.
                   if (auto window = services.shell.main_window()) window->set_title(*args.string("title"));
                   return kNull;
                 });
  table.add_sync("platform.window_close", {}, [&services](const Args&) -> CommandResult {
    if (auto window = services.shell.main_window()) window->close();
    return kNull;
  });
  table.add_sync("platform.open_url", {{"url", ArgType::String, true}}, [&services](const Args& args) -> CommandResult {
    const auto url = *args.string("url");
    // Tests only the prefix, before the shell is involved; a refusal carries the same text as the
    // opener's own.
    if (!is_external_url(url)) return core::fail(url_refusal(url));
    if (auto opened = services.shell.open_url(url); !opened) return core::fail(opened.error());
    return kNull;
  });
}

void register_updater(commands::Dispatcher& table, PlatformServices& services) {
  table.add_async("platform.updater_check", {}, [&services](Args) -> runtime::Task<CommandResult> {
    if (services.self_update_disabled) co_return kNull;
    if (!services.updater) co_return core::fail(std::string("the updater is not available"));
    auto record = co_await services.updater->check();
    if (!record) co_return core::fail(record.error());
    co_return std::move(*record);
  });
  table.add_async("platform.updater_download_and_install", {{"handle", ArgType::UnsignedInteger, false}},
                  [&services](Args args) -> runtime::Task<CommandResult> {
                    if (services.self_update_disabled) co_return core::fail(std::string(kSelfUpdateDisabled));
                    if (!services.updater) co_return core::fail(std::string("the updater is not available"));
                    const auto handle = args.unsigned_integer("handle");
                    auto installed = co_await services.updater->download_and_install(
                        handle ? Json(*handle) : kNull,
                        [&services](const Json& event) { services.shell.emit(kUpdaterProgressEvent, event); });
                    if (!installed) co_return core::fail(installed.error());
                    co_return kNull;
                  });
  table.add_async("platform.restart", {}, [&services](Args) -> runtime::Task<CommandResult> {
    if (!services.process) co_return core::fail(std::string("process control is not available"));
    if (services.hold_client_slot) {
      auto client_gone = services.hold_client_slot();
      co_await std::move(client_gone);
    }
    if (services.settle_session) co_await services.settle_session();
    auto restarted = services.process->restart();
    if (services.release_client_slot) services.release_client_slot();
    co_return core::fail(restarted.error());
  });
}

void register_notifications(commands::Dispatcher& table, PlatformServices& services) {
  table.add_sync("platform.notification_permission", {{"request", ArgType::Boolean, false}},
                 [&services](const Args& args) -> CommandResult {
                   // A missing hook reads as "denied" here, so the interface gets a normal state,
                   // whereas the notify command fails outright.
                   if (!services.notification_permission) return Json("denied");
                   // Leaving out "request" counts as false.
                   return Json(services.notification_permission(args.boolean("request").value_or(false)));
                 });
  table.add_sync("platform.notify", {{"title", ArgType::String, true}, {"body", ArgType::String, false}},
                 [&services](const Args& args) -> CommandResult {
                   if (!services.notify) return core::fail(std::string("notifications are not available"));
                   if (auto shown = services.notify(*args.string("title"), args.string("body").value_or("")); !shown) {
                     return core::fail(shown.error());
                   }
                   return kNull;
                 });
}

// The folder chooser answers from the window's main loop; the command waits for it.
void register_folder_chooser(commands::Dispatcher& table, PlatformServices& services) {
  table.add_async("platform.choose_folder", {{"title", ArgType::String, false}, {"startDir", ArgType::String, false}},
                  [&services](Args args) -> runtime::Task<CommandResult> {
                    if (!services.choose_folder) co_return core::fail(std::string("the folder chooser is not available"));
                    struct Answer {
                      std::mutex mutex;
                      std::optional<std::string> folder;
                      runtime::CancellationToken given;
                    };
                    auto answer = std::make_shared<Answer>();
                    services.choose_folder(args.string("title").value_or(""), args.string("startDir").value_or(""),
                                           [answer](std::optional<std::string> folder) {
                                             {
                                               std::lock_guard lock(answer->mutex);
                                               answer->folder = std::move(folder);
                                             }
                                             answer->given.cancel();
                                           });
                    co_await answer->given.wait();
                    std::lock_guard lock(answer->mutex);
                    co_return answer->folder ? Json(*answer->folder) : kNull;
                  });
}

}  // namespace

void register_platform_commands(commands::Dispatcher& table, PlatformServices& services) {
  register_window(table, services);
  register_updater(table, services);
  register_notifications(table, services);
  register_folder_chooser(table, services);
}

std::string platform_refusal(std::string_view name) {
  return std::string(name) + " is not allowed: it is not on the launcher's permission list";
}

// Each path uses the reply exactly once: it is called for a refusal or moved into one dispatcher.
void route_invocation(commands::Dispatcher& platform, commands::Dispatcher& launcher, std::string_view name,
                      const core::Json& args, commands::Reply reply) {
  if (name.starts_with(kPlatformPrefix)) {
    // Checked before dispatching so that an unregistered name gets the permission message; it
    // never falls through to the launcher's table.
    if (!platform.has(name)) {
      reply(core::fail(platform_refusal(name)));
      return;
    }
    platform.dispatch(name, args, std::move(reply));
    return;
  }
  launcher.dispatch(name, args, std::move(reply));
}

}  // namespace platform
