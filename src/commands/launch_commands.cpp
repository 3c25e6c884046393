#include "commands/launch_commands.hpp"

#include <atomic>
#include <exception>

#include "commands/auth_commands.hpp"
#include "commands/events.hpp"
#include "commands/install_dir.hpp"
#include "commands/launch_resolution.hpp"
#include "core/platform_profile.hpp"
#include "core/text.hpp"
#include "crash_report/crash_report.hpp"
#include "launcher/installed_game.hpp"
#include "launcher/session.hpp"

namespace commands {
namespace {

namespace fs = std::filesystem;

fs::path client_config_path() { return core::user_data_dir() / client_config::kClientConfigFileName; }

// Owns `client_running` from the accepted launch until the session ends: the flag is cleared
// when the claim is reset or destroyed, on every path out of the command that did not hand the
// claim to a watcher.
class ClientRunningClaim {
 public:
  // `exchange` returns the previous value: false means this claim took the slot. If it was already
  // true, the flag stays as it was and `acquired_` is false, so destroying the losing claim does
  // not free the running client's slot.
  explicit ClientRunningClaim(std::atomic<bool>& flag) : flag_(&flag), acquired_(!flag.exchange(true)) {}
  // The source gives up both members, so its destructor does nothing and the flag is cleared once,
  // by the new owner.
  ClientRunningClaim(ClientRunningClaim&& other) noexcept
      : flag_(std::exchange(other.flag_, nullptr)), acquired_(std::exchange(other.acquired_, false)) {}
  ClientRunningClaim& operator=(ClientRunningClaim&&) = delete;
  ~ClientRunningClaim() { reset(); }

  bool acquired() const { return acquired_; }
  // Harmless to call twice: the second call finds `acquired_` false. The watcher relies on this,
  // because the destructor runs after its explicit reset.
  void reset() {
    if (acquired_) {
      flag_->store(false);
      flag_->notify_all();  // a restart may be waiting for the client to end
    }
    acquired_ = false;
  }

 private:
  // Null after a move; it is dereferenced only while `acquired_` is true.
  std::atomic<bool>* flag_;
  bool acquired_;
};

// What follows a started session: wait, clear the flag, bring the window back, tell the interface.
runtime::Task<void> watch_client_session(AppContext& app, launcher::SpawnedClientSession session,
                                         ClientRunningClaim claim) {
  auto waiting = launcher::await_client_session(app.runtime, std::move(session));
  auto crash = co_await std::move(waiting);
  // The slot is freed before the window returns and the events go out, so a launch sent in answer
  // to them is not refused as already running.
  claim.reset();
  reveal_main_window(app.shell);
  // A crash report in the result selects the crash event and a critical attention request; without
  // one the session counts as a normal exit.
  if (crash) {
    if (auto window = app.shell.main_window()) window->request_attention(core::AttentionKind::Critical);
    app.shell.emit(kClientCrashedEvent, crash_report::to_json(*crash));
  } else {
    app.shell.emit(kClientExitedEvent, Json(nullptr));
  }
}

runtime::Task<CommandResult> launch_game(AppContext& app, Args args) {
  ClientRunningClaim claim(app.state.client_running);
  if (!claim.acquired()) co_return core::fail(std::string(kClientAlreadyRunning));

  const std::vector<std::string> extra_args = args.string_array("args").value_or(std::vector<std::string>{});
  const auto channel = args.string("channel");
  const std::string api_url = resolve_launch_api_url(args.string("apiUrl"), extra_args);
  const std::string realm = resolve_launch_realm(args.string("realm"), channel, api_url);

  if (!app.auth) co_return core::fail(std::string("authentication service unavailable"));
  // Tasks are named before they are awaited: g++ 12 destroys temporaries of a co_await
  // expression twice.
  auto handoff_request = app.auth->request_launcher_handoff(api_url, realm);
  auto handoff = co_await std::move(handoff_request);
  if (!handoff) co_return core::fail(handoff.error().display());
  auto payload = launcher::build_auth_handoff_stdin_payload(handoff->code);
  if (!payload) co_return core::fail(payload.error().message());

  const auto install_dir_arg = args.string("installDir");
  const fs::path install_dir = resolve_install_dir(core::optional_view(install_dir_arg), core::optional_view(channel));
  const fs::path user_dir = core::user_data_dir();
  auto migration = runtime::spawn_blocking(app.runtime, [target = user_dir / client_config::kClientConfigFileName,
                                                         install_dir] {
    (void)client_config::migrate_legacy_config_if_needed(target, install_dir);  // best effort
  });
  co_await std::move(migration);

  launcher::ClientLaunchConfig config;
  config.install_dir = install_dir;
  config.user_dir = user_dir;
  config.extra_args = extra_args;
  config.channel = channel;
  config.auth_handoff_payload = std::move(*payload);
  config.safe_mode = args.boolean("safeMode").value_or(false);
  config.launched_by_launcher = true;
  auto start = launcher::spawn_watched_client(app.runtime, std::move(config));
  auto session = co_await std::move(start);
  if (!session) co_return core::fail(session.error().message());

  if (auto window = app.shell.main_window()) window->hide();
  app.background.spawn(watch_client_session(app, std::move(*session), std::move(claim)));
  co_return Json(nullptr);
}

runtime::Task<CommandResult> get_installed_game_version(AppContext& app, Args args) {
  const auto install_dir_arg = args.string("installDir");
  const fs::path install_dir = resolve_install_dir(core::optional_view(install_dir_arg), std::nullopt);
  std::optional<std::string> version;
  std::string failure;
  // An exception from starting or awaiting the probe is turned into text here and returned as a
  // command failure below.
  try {
    auto probe = runtime::spawn_blocking(app.runtime, [install_dir] { return launcher::get_game_version(install_dir); });
    version = co_await std::move(probe);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) co_return core::fail("Failed to inspect installed game version: " + failure);
  // No version found is a successful null, distinct from a probe that failed.
  co_return version ? Json(*version) : Json(nullptr);
}

// Gives the read and write commands the same answer: the preferences as JSON, or the error
// message.
CommandResult preferences_result(const client_config::ConfigResult<client_config::ClientPreferencesDto>& result) {
  if (!result) return core::fail(result.error().message());
  return client_config::to_json(*result);
}

}  // namespace

// Absent and null members are skipped and leave their field untouched: `{"fullscreen": true,
// "vsync": null}` sets only `fullscreen`. The first member of a wrong type ends the parse with an
// error, before anything is written. Unknown members are ignored.
core::Result<client_config::ClientPreferencesUpdate, std::string> parse_preferences_update(const Json& object) {
  client_config::ClientPreferencesUpdate update;
  // Pairs a JSON key with a pointer to the member it fills, so a further boolean preference needs
  // one more entry in the list.
  struct Flag {
    const char* key;
    std::optional<bool> client_config::ClientPreferencesUpdate::*field;
  };
  for (const Flag& flag : {Flag{"fullscreen", &client_config::ClientPreferencesUpdate::fullscreen},
                           Flag{"vsync", &client_config::ClientPreferencesUpdate::vsync}}) {
    auto it = object.find(flag.key);
    if (it == object.end() || it->is_null()) continue;
    if (!it->is_boolean()) {
      return core::fail(argument_error("write_client_preferences", std::string("preferences.") + flag.key, "a boolean"));
    }
    update.*flag.field = it->get<bool>();
  }
  if (auto it = object.find("locale"); it != object.end() && !it->is_null()) {
    if (!it->is_string()) return core::fail(argument_error("write_client_preferences", "preferences.locale", "a string"));
    update.locale = it->get<std::string>();
  }
  return update;
}

// When the flag was clear, this first exchange has already taken the slot and no worker is needed.
// Otherwise the wait blocks a thread, so it runs on a blocking worker; each pass tries to take the
// flag again, since another launch may have claimed it between the wake-up and the exchange.
runtime::Task<void> hold_client_slot(AppContext& app) {
  if (!app.state.client_running.exchange(true)) co_return;
  auto wait = runtime::spawn_blocking(app.runtime, [&flag = app.state.client_running] {
    while (flag.exchange(true)) flag.wait(true);
  });
  co_await std::move(wait);
}

// Clears the flag unconditionally, so call it only after `hold_client_slot` has completed; during
// a session it would let a second client start.
void release_client_slot(AppContext& app) {
  app.state.client_running.store(false);
  app.state.client_running.notify_all();
}

void register_launch_commands(Dispatcher& dispatcher, AppContext& app) {
  dispatcher.add_async("get_installed_game_version", {{"installDir", ArgType::String}},
                       [&app](Args args) { return get_installed_game_version(app, std::move(args)); });

  dispatcher.add_async("launch_game",
                       {{"installDir", ArgType::String},
                        {"args", ArgType::StringArray},
                        {"channel", ArgType::String},
                        {"safeMode", ArgType::Boolean},
                        {"realm", ArgType::String},
                        {"apiUrl", ArgType::String}},
                       [&app](Args args) { return launch_game(app, std::move(args)); });

  dispatcher.add_sync("consume_pending_crash_report", {}, [](const Args&) -> CommandResult {
    auto report = crash_report::consume_crash_report_file(
        core::user_data_dir() / "crashes" / "pending_crash.json", std::nullopt);
    return report ? crash_report::to_json(*report) : Json(nullptr);
  });

  dispatcher.add_sync("read_client_preferences", {{"installDir", ArgType::String}}, [](const Args& args) -> CommandResult {
    const auto install_dir = args.string("installDir");
    return preferences_result(client_config::read_preferences_from_path(
        client_config_path(), resolve_install_dir(core::optional_view(install_dir), std::nullopt)));
  });

  dispatcher.add_sync("write_client_preferences",
                      {{"preferences", ArgType::Object, true}, {"installDir", ArgType::String}},
                      [](const Args& args) -> CommandResult {
                        auto update = parse_preferences_update(*args.object("preferences"));
                        if (!update) return core::fail(update.error());
                        const auto install_dir = args.string("installDir");
                        return preferences_result(client_config::write_preferences_to_path(
                            client_config_path(), *update, resolve_install_dir(core::optional_view(install_dir), std::nullopt)));
                      });
}

}  // namespace commands
