// What command handlers share: the runtime, the shell, the shared HTTP client and the launcher's
// runtime state. One AppContext lives for the whole process.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <memory>

#include "auth/service/launcher_auth_service.hpp"
#include "commands/dispatcher.hpp"
#include "commands/update_runs.hpp"
#include "core/shell.hpp"
#include "http/client.hpp"
#include "patcher/patcher.hpp"
#include "runtime/runtime.hpp"

namespace commands {

class ReleaseWatch;

// The only guard against a second game client: set by one atomic exchange when a launch starts,
// cleared when that launch fails or its watcher sees the client exit.
struct LauncherRuntimeState {
  std::atomic<bool> client_running{false};
};

// Tasks that outlive the command that started them (a client watcher, for example). The devhost
// waits for them before it exits; the desktop launcher simply ends them with the process.
class BackgroundTasks {
 public:
  explicit BackgroundTasks(runtime::Runtime& runtime) : runtime_(runtime) {}
  void spawn(runtime::Task<void> task);
  std::size_t running() const { return running_->load(); }

 private:
  runtime::Runtime& runtime_;
  std::shared_ptr<std::atomic<std::size_t>> running_ = std::make_shared<std::atomic<std::size_t>>(0);
};

struct AppContext {
  AppContext(runtime::Runtime& rt, core::Shell& sh, std::shared_ptr<http::Client> client)
      : runtime(rt), shell(sh), http(std::move(client)), background(rt) {}

  runtime::Runtime& runtime;
  core::Shell& shell;
  std::shared_ptr<http::Client> http;
  LauncherRuntimeState state;
  BackgroundTasks background;
  // Sign-in and session; the auth commands create the default one when none was supplied.
  std::shared_ptr<auth::LauncherAuthService> auth;
  // The bandwidth limit of patch runs: set when a run starts, changeable while it runs.
  std::shared_ptr<patcher::RateLimiter> update_limiter = std::make_shared<patcher::RateLimiter>();
  // How patch runs learn the free space of the installation's file system.
  patcher::FreeSpaceProbe update_free_space = patcher::statvfs_free_bytes;
  // How patch runs wait out a dropped network; `retry_update_now` ends the wait in progress.
  patcher::NetworkRetryPolicy update_network_retry;
  std::shared_ptr<patcher::RetryWake> update_retry_wake = std::make_shared<patcher::RetryWake>();
  // The update runs in progress, each with its pause token.
  UpdateRuns update_runs;
  // What the release notices know of each manifest; made by register_all when none was supplied.
  std::shared_ptr<ReleaseWatch> release_watch;
  // Sends a desktop notification (title, body) through the shell; none: notices are not sent.
  std::function<core::Status(const std::string& title, const std::string& body)> notify;
};

// The shared client's settings: User-Agent "Talvex-Launcher/<version>", 5 s connect, 15 s total.
http::ClientOptions shared_http_client_options();

// Registers every launcher command with the dispatcher.
void register_all(Dispatcher& dispatcher, AppContext& app);

}  // namespace commands
