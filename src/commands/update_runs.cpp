#include "commands/update_runs.hpp"

namespace commands {

UpdateRuns::Handle::~Handle() {
  if (runs_ == nullptr) return;
  std::lock_guard lock(runs_->mutex_);
  runs_->running_.erase(id_);
}

UpdateRuns::Handle UpdateRuns::begin() {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  runtime::CancellationToken token;
  running_.emplace(id, token);
  return Handle(*this, id, std::move(token));
}

std::size_t UpdateRuns::cancel_all() {
  std::map<std::uint64_t, runtime::CancellationToken> running;
  {
    std::lock_guard lock(mutex_);
    running = running_;
  }
  // Fired outside the lock: a token's callbacks may end a run, which unregisters it.
  for (const auto& [id, token] : running) token.cancel();
  return running.size();
}

bool UpdateRuns::hold_close(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (running_.empty()) return false;
  if (close_held_at_ && now - *close_held_at_ < kCloseInsistence) {
    close_held_at_.reset();
    return false;
  }
  close_held_at_ = now;
  return true;
}

bool UpdateRuns::any_running() const {
  std::lock_guard lock(mutex_);
  return !running_.empty();
}

}  // namespace commands
