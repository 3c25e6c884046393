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
  auto state = state_;
  co_await detail::suspend(
      [state](std::shared_ptr<detail::WaitOp> op) {
        std::unique_lock lock(state->mutex);
        if (state->fired) {
          lock.unlock();
          op->complete({});
          return;
        }
        state->waiters.push_back(std::move(op));
      },
      [state](detail::WaitOp* op) {
        std::lock_guard lock(state->mutex);
        state->waiters.remove_if([op](const auto& w) { return w.get() == op; });
      });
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
  for (;;) {
    if (auto guard = try_lock()) co_return std::move(*guard);
    bool handed_over = false;
    co_await detail::suspend(
        [this, &handed_over](std::shared_ptr<detail::WaitOp> op) {
          std::unique_lock lock(mutex_);
          if (!locked_) {
            // Released meanwhile: take it directly.
            locked_ = true;
            handed_over = true;
            lock.unlock();
            op->complete({});
            return;
          }
          waiters_.push_back(std::move(op));
        },
        [](detail::WaitOp*) {});
    // unlock() hands the lock to the woken waiter without clearing `locked_`.
    (void)handed_over;
    co_return Guard(this);
  }
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::unlock() {
  std::shared_ptr<detail::WaitOp> next;
  {
    std::lock_guard lock(mutex_);
    while (!waiters_.empty() && !next) {
      next = std::move(waiters_.front());
      waiters_.pop_front();
      if (next->done()) next.reset();
    }
    if (!next) locked_ = false;  // else ownership passes to `next` with locked_ still set
  }
  if (next) next->complete({});
}

// ---- Semaphore ----

Task<bool> Semaphore::acquire() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return false;
      if (permits_ > 0) {
        --permits_;
        co_return true;
      }
    }
    bool granted = false;
    co_await detail::suspend(
        [this, &granted](std::shared_ptr<detail::WaitOp> op) {
          std::unique_lock lock(mutex_);
          if (closed_) {
            lock.unlock();
            op->complete({});
            return;
          }
          if (permits_ > 0) {
            --permits_;
            granted = true;
            lock.unlock();
            op->complete({});
            return;
          }
          waiters_.push_back(std::move(op));
        },
        [](detail::WaitOp*) {});
    if (granted) co_return true;
    std::lock_guard lock(mutex_);
    // A woken waiter owns the permit release() handed to it, unless the wake came from close().
    co_return !closed_;
  }
}

bool Semaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  if (closed_ || permits_ == 0) return false;
  --permits_;
  return true;
}

void Semaphore::release() {
  std::shared_ptr<detail::WaitOp> next;
  {
    std::lock_guard lock(mutex_);
    while (!waiters_.empty() && !next) {
      next = std::move(waiters_.front());
      waiters_.pop_front();
      if (next->done()) next.reset();
    }
    if (!next) ++permits_;  // else the permit passes straight to the woken waiter
  }
  if (next) next->complete({});
}

void Semaphore::close() {
  std::deque<std::shared_ptr<detail::WaitOp>> waiters;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    waiters.swap(waiters_);
  }
  for (auto& op : waiters) op->complete({});
}

bool Semaphore::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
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
  asio::co_spawn(child->strand, std::move(task),
                 asio::bind_cancellation_slot(child->signal.slot(), [this, id, child](std::exception_ptr) {
                   finished(id);
                 }));
  if (token_.is_cancelled()) {
    asio::post(child->strand, [child] { child->signal.emit(asio::cancellation_type::terminal); });
  }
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
  co_await detail::suspend(
      [this](std::shared_ptr<detail::WaitOp> op) {
        std::unique_lock lock(mutex_);
        if (children_.empty()) {
          lock.unlock();
          op->complete({});
          return;
        }
        joiners_.push_back(std::move(op));
      },
      [this](detail::WaitOp* op) {
        std::lock_guard lock(mutex_);
        joiners_.remove_if([op](const auto& w) { return w.get() == op; });
      });
}

std::size_t TaskSet::running() const {
  std::lock_guard lock(mutex_);
  return children_.size();
}

}  // namespace runtime
