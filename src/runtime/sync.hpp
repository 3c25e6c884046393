// Waiting primitives for tasks: cancellation token, asynchronous mutex, counting semaphore,
// bounded channel, and a set of child tasks that can be cancelled and joined together.
// All are safe to use from any thread. Every wait may be raced with `||` or stopped by a task set:
// a wait that asio cancels throws operation_aborted, as asio's own operations do, and takes
// nothing (no lock, permit or value).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <algorithm>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/runtime.hpp"
#include "runtime/wait_op.hpp"

namespace runtime {

// A one-shot signal shared by copies: any holder may fire it, any holder may wait for it.
class CancellationToken {
 public:
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;
  // Completes once the token has fired (at once if it already has).
  Task<void> wait() const;
  // A token that fires when this one does (or when cancelled itself): for sub-operations.
  CancellationToken child() const;

  // Runs fn (on the cancelling thread) when the token fires; at once if it already has.
  // The returned id removes the callback with remove_callback.
  std::uint64_t on_cancel(std::function<void()> fn) const;
  void remove_callback(std::uint64_t id) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->unlock();
    }

   private:
    AsyncMutex* mutex_ = nullptr;
  };

  // Waits for the mutex (first come, first served); the guard may be held across co_await.
  Task<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  void unlock();
  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<detail::WaitOp>> waiters_;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits) : permits_(permits) {}
  // Waits for a permit; false when the semaphore was closed.
  Task<bool> acquire();
  bool try_acquire();
  void release();
  // Wakes every waiter with false; later acquires fail at once.
  void close();

 private:
  std::mutex mutex_;
  std::size_t permits_;
  bool closed_ = false;
  std::deque<std::shared_ptr<detail::WaitOp>> waiters_;
};

// A bounded multi-producer multi-consumer queue. After close(), buffered values can still be
// received; then receive answers nullopt and send answers false.
template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(std::max<std::size_t>(1, capacity)) {}

  // Waits while the channel is full; false when it was closed.
  Task<bool> send(T value) {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (closed_) co_return false;
        if (buffer_.size() < capacity_) {
          buffer_.push_back(std::move(value));
          detail::wake_first(receivers_);
          co_return true;
        }
      }
      const auto ec = co_await detail::wait_in(mutex_, senders_, [this]() -> std::optional<std::error_code> {
        if (closed_ || buffer_.size() < capacity_) return std::error_code{};
        return std::nullopt;
      });
      detail::throw_if_aborted(ec);
      if (detail::stop_requested(co_await asio::this_coro::cancellation_state)) {
        // Pass the room this wake-up announced on to another sender.
        std::lock_guard lock(mutex_);
        if (buffer_.size() < capacity_) detail::wake_first(senders_);
        throw std::system_error(asio::error::operation_aborted);
      }
    }
  }

  bool try_send(T value) {
    std::lock_guard lock(mutex_);
    if (closed_ || buffer_.size() >= capacity_) return false;
    buffer_.push_back(std::move(value));
    detail::wake_first(receivers_);
    return true;
  }

  // Waits for a value; nullopt once the channel is closed and drained.
  Task<std::optional<T>> receive() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (auto value = take_locked()) co_return value;
        if (closed_) co_return std::nullopt;
      }
      const auto ec = co_await detail::wait_in(mutex_, receivers_, [this]() -> std::optional<std::error_code> {
        if (closed_ || !buffer_.empty()) return std::error_code{};
        return std::nullopt;
      });
      detail::throw_if_aborted(ec);
      if (detail::stop_requested(co_await asio::this_coro::cancellation_state)) {
        // A receive that lost a race takes nothing: the value and its wake-up go to another receiver.
        std::lock_guard lock(mutex_);
        if (!buffer_.empty()) detail::wake_first(receivers_);
        throw std::system_error(asio::error::operation_aborted);
      }
    }
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    while (detail::wake_first(senders_)) {
    }
    while (detail::wake_first(receivers_)) {
    }
  }

 private:
  std::optional<T> take_locked() {
    if (buffer_.empty()) return std::nullopt;
    std::optional<T> value(std::move(buffer_.front()));
    buffer_.pop_front();
    detail::wake_first(senders_);
    return value;
  }

  std::mutex mutex_;
  std::size_t capacity_;
  bool closed_ = false;
  std::deque<T> buffer_;
  std::deque<std::shared_ptr<detail::WaitOp>> senders_;
  std::deque<std::shared_ptr<detail::WaitOp>> receivers_;
};

// Child tasks that end together. cancel() fires the set's token and asio's terminal cancellation
// for every child, so each stops at its next suspension point; join() waits for all of them.
// The destructor cancels and blocks until every child has ended: destroy a set outside the task
// threads, or co_await join() before it goes away.
class TaskSet {
 public:
  explicit TaskSet(Runtime& runtime);
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  void spawn(Task<void> task);
  void cancel();
  Task<void> join();
  const CancellationToken& token() const { return token_; }

 private:
  struct Child;
  void finished(std::uint64_t id);

  Runtime& runtime_;
  CancellationToken token_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::map<std::uint64_t, std::shared_ptr<Child>> children_;
  std::uint64_t next_id_ = 0;
  std::list<std::shared_ptr<detail::WaitOp>> joiners_;
};

}  // namespace runtime
