#include "commands/auth_commands.hpp"

#include "commands/events.hpp"
#include "credential_store/credential_store.hpp"

namespace commands {
namespace {

const std::vector<ArgSpec> kOverrideArgs = {{"issuerUrl", ArgType::String}, {"apiResource", ArgType::String}};
// A sign-in also takes the interface's locale, for the pages the browser shows at its end.
const std::vector<ArgSpec> kLoginArgs = {{"issuerUrl", ArgType::String}, {"apiResource", ArgType::String}, {"locale", ArgType::String}};

// AuthResult<void> holds no value to dereference, so the constexpr branch answers JSON null and
// keeps to_json from being instantiated for it.
template <class T>
CommandResult to_command_result(const auth::AuthResult<T>& result) {
  if (!result) return core::fail(result.error().display());
  if constexpr (std::is_void_v<T>) {
    return Json(nullptr);
  } else {
    return auth::to_json(*result);
  }
}

}  // namespace

std::shared_ptr<auth::LauncherAuthService> make_default_auth_service(runtime::Runtime& runtime) {
  return std::make_shared<auth::LauncherAuthService>(runtime, auth::OidcAuthConfig::defaults(),
                                                     std::make_shared<credential_store::KeyringCredentialStore>());
}

auth::BrowserCallback make_login_browser_callback(core::Shell& shell) {
  return [&shell](const std::string& url) -> auth::AuthResult<void> {
    Json payload = Json::object();
    payload["authorizationUrl"] = url;
    shell.emit(kAuthLoginUrlEvent, payload);
    auto opened = shell.open_url_reporting(url, [&shell, url](const std::string& error) {
      shell.emit(kAuthBrowserOpenFailedEvent, Json{{"authorizationUrl", url}, {"error", error}});
    });
    if (!opened) return core::fail(auth::AuthError::browser_open_failed("Could not open system browser: " + opened.error()));
    return {};
  };
}

void register_auth_commands(Dispatcher& dispatcher, AppContext& app) {
  if (!app.auth) app.auth = make_default_auth_service(app.runtime);
  auto service = app.auth;

  dispatcher.add_async("auth_get_session", kOverrideArgs, [service](Args args) -> runtime::Task<CommandResult> {
    co_return to_command_result(co_await service->get_session(args.string("issuerUrl"), args.string("apiResource")));
  });

  dispatcher.add_async("auth_start_login", kLoginArgs, [service, &app](Args args) -> runtime::Task<CommandResult> {
    auto session = co_await service->start_login(args.string("issuerUrl"), args.string("apiResource"),
                                                 make_login_browser_callback(app.shell), args.string("locale").value_or(""));
    if (session) reveal_main_window(app.shell);
    if (session && session->authenticated && !service->remembers_sign_in()) {
      app.shell.emit(kAuthKeyringUnavailableEvent, Json{{"reason", service->credential_store_unavailable_reason()}});
    }
    co_return to_command_result(session);
  });

  dispatcher.add_sync("auth_cancel_login", {}, [service](const Args&) -> CommandResult {
    service->cancel_login();
    return Json(nullptr);
  });

  dispatcher.add_async("auth_logout", {{"issuerUrl", ArgType::String}},
                       [service](Args args) -> runtime::Task<CommandResult> {
                         co_return to_command_result(co_await service->logout(args.string("issuerUrl")));
                       });
}

}  // namespace commands
