#include "runtime/sync.hpp"

#include <vector>

namespace runtime {

// ---- CancellationToken ----

struct CancellationToken::State {
  std::mutex mutex;
  bool fired = false;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::list<std::shared_ptr<detail::WaitOp>> waiters;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::list<std::shared_ptr<detail::WaitOp>> waiters;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->fired) return;
    state_->fired = true;
    callbacks.swap(state_->callbacks);
    waiters.swap(state_->waiters);
  }
  for (auto& [id, fn] : callbacks) fn();
  for (auto& op : waiters) op->complete({});
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->fired;
}

Task<void> CancellationToken::wait() const {
  auto state = state_;  // keeps the state alive while this task waits
  const auto ec = co_await detail::wait_in(state->mutex, state->waiters,
                                           [fired = &state->fired]() -> std::optional<std::error_code> {
                                             if (*fired) return std::error_code{};
                                             return std::nullopt;
                                           });
  detail::throw_if_aborted(ec);
}

std::uint64_t CancellationToken::on_cancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->fired) {
      const auto id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void CancellationToken::remove_callback(std::uint64_t id) const {
  std::lock_guard lock(state_->mutex);
  state_->callbacks.erase(id);
}

CancellationToken CancellationToken::child() const {
  CancellationToken child;
  // The parent keeps only a weak link, so short-lived children do not pile up state in it.
  std::weak_ptr<State> weak = child.state_;
  on_cancel([weak] {
    if (auto state = weak.lock()) {
      CancellationToken token;
      token.state_ = state;
      token.cancel();
    }
  });
  return child;
}

// ---- AsyncMutex ----

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto guard = try_lock()) co_return std::move(*guard);
  const auto ec = co_await detail::wait_in(mutex_, waiters_, [this]() -> std::optional<std::error_code> {
    if (locked_) return std::nullopt;
    locked_ = true;  // released meanwhile: take it directly
    return std::error_code{};
  });
  detail::throw_if_aborted(ec);
  // unlock() handed the lock over to this waiter without clearing `locked_`.
  Guard guard(this);
  if (detail::stop_requested(co_await asio::this_coro::cancellation_state)) {
    throw std::system_error(asio::error::operation_aborted);  // the guard unlocks
  }
  co_return guard;
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::unlock() {
  std::lock_guard lock(mutex_);
  // Ownership passes to the woken waiter with `locked_` still set.
  if (!detail::wake_first(waiters_)) locked_ = false;
}

// ---- Semaphore ----

Task<bool> Semaphore::acquire() {
  auto take = [this]() -> std::optional<std::error_code> {
    if (closed_) return detail::closed_error();
    if (permits_ == 0) return std::nullopt;
    --permits_;
    return std::error_code{};
  };
  std::optional<std::error_code> ec;
  {
    std::lock_guard lock(mutex_);
    ec = take();
  }
  if (!ec) {
    ec = co_await detail::wait_in(mutex_, waiters_, take);
    detail::throw_if_aborted(*ec);
    // A task told to stop meanwhile gives back the permit release() handed to it.
    if (!*ec && detail::stop_requested(co_await asio::this_coro::cancellation_state)) {
      release();
      throw std::system_error(asio::error::operation_aborted);
    }
  }
  co_return !*ec;  // an error: closed
}

bool Semaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  if (closed_ || permits_ == 0) return false;
  --permits_;
  return true;
}

void Semaphore::release() {
  std::lock_guard lock(mutex_);
  // A woken waiter gets the permit directly.
  if (!detail::wake_first(waiters_)) ++permits_;
}

void Semaphore::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  while (detail::wake_first(waiters_, detail::closed_error())) {
  }
}


// ---- TaskSet ----

struct TaskSet::Child {
  Executor strand;
  asio::cancellation_signal signal;
};

TaskSet::TaskSet(Runtime& runtime) : runtime_(runtime) {}

TaskSet::~TaskSet() {
  cancel();
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return children_.empty(); });
}

void TaskSet::spawn(Task<void> task) {
  auto child = std::make_shared<Child>();
  child->strand = runtime_.make_strand();
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    children_.emplace(id, child);
  }
  // Started on the child's own strand: its cancellation signal and slot are only ever used there.
  // cancel() fires the token before it signals the children it knows, so a child that starts
  // after that signal sees the token and stops at its first suspension.
  asio::post(child->strand, [this, id, child, task = std::move(task)]() mutable {
    asio::co_spawn(child->strand, std::move(task),
                   asio::bind_cancellation_slot(child->signal.slot(),
                                                [this, id, child](std::exception_ptr) { finished(id); }));
    if (token_.is_cancelled()) child->signal.emit(asio::cancellation_type::terminal);
  });
}

void TaskSet::cancel() {
  token_.cancel();
  std::vector<std::shared_ptr<Child>> children;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, child] : children_) children.push_back(child);
  }
  // A child's signal may only be emitted on its own strand.
  for (auto& child : children) {
    asio::post(child->strand, [child] { child->signal.emit(asio::cancellation_type::terminal); });
  }
}

void TaskSet::finished(std::uint64_t id) {
  std::list<std::shared_ptr<detail::WaitOp>> joiners;
  {
    std::lock_guard lock(mutex_);
    children_.erase(id);
    if (!children_.empty()) return;
    joiners.swap(joiners_);
    idle_.notify_all();
  }
  for (auto& op : joiners) op->complete({});
}

Task<void> TaskSet::join() {
  const auto ec = co_await detail::wait_in(mutex_, joiners_, [this]() -> std::optional<std::error_code> {
    if (children_.empty()) return std::error_code{};
    return std::nullopt;
  });
  detail::throw_if_aborted(ec);
}

}  // namespace runtime
