/*
 * Supplies the common HTTP client settings and runs background tasks while counting the unfinished
 * ones.
 */
#include "commands/app.hpp"

#include "talvex/build_settings.hpp"

namespace commands {

http::ClientOptions shared_http_client_options() {
  http::ClientOptions options;
  options.user_agent = std::string(talvex::settings::kUserAgent);
  options.connect_timeout = http::Millis(5000);
  options.total_timeout = http::Millis(15000);
  return options;
}

void BackgroundTasks::spawn(runtime::Task<void> task) {
  // Counted before the spawn, so a task that has not started yet already shows as running.
  running_->fetch_add(1);
  // The lambda captures nothing: its parameters live in the coroutine frame, which keeps the
  // counter alive until the task ends.
  runtime_.spawn([](runtime::Task<void> inner, std::shared_ptr<std::atomic<std::size_t>> running) -> runtime::Task<void> {
    try {
      co_await std::move(inner);
    } catch (...) {
    }
    // Also reached when the task throws, so the count still comes back down.
    running->fetch_sub(1);
  }(std::move(task), running_));
}

}  // namespace commands
