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

bool UpdateRuns::any_running() const {
  std::lock_guard lock(mutex_);
  return !running_.empty();
}

}  // namespace commands
