// Waiting primitives for tasks: cancellation token, asynchronous mutex, counting semaphore,
// bounded channel, and a set of child tasks that can be cancelled and joined together.
// All are safe to use from any thread. Token waits and channel receives may be raced with `||`.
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
  bool closed() const;

 private:
  mutable std::mutex mutex_;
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
      std::shared_ptr<detail::WaitOp> wake;
      bool pushed = false;
      {
        std::lock_guard lock(mutex_);
        if (closed_) co_return false;
        if (buffer_.size() < capacity_) {
          buffer_.push_back(std::move(value));
          pushed = true;
          wake = pop_waiter(receivers_);
        }
      }
      if (pushed) {
        if (wake) wake->complete({});
        co_return true;
      }
      co_await detail::suspend(
          [this](std::shared_ptr<detail::WaitOp> op) {
            std::unique_lock lock(mutex_);
            if (closed_ || buffer_.size() < capacity_) {
              lock.unlock();
              op->complete({});
              return;
            }
            senders_.push_back(std::move(op));
          },
          [this](detail::WaitOp* op) { remove(senders_, op); });
    }
  }

  bool try_send(T value) {
    std::shared_ptr<detail::WaitOp> wake;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || buffer_.size() >= capacity_) return false;
      buffer_.push_back(std::move(value));
      wake = pop_waiter(receivers_);
    }
    if (wake) wake->complete({});
    return true;
  }

  Task<std::optional<T>> receive() {
    for (;;) {
      if (auto value = try_receive()) co_return value;
      {
        std::lock_guard lock(mutex_);
        if (closed_ && buffer_.empty()) co_return std::nullopt;
      }
      const auto ec = co_await detail::suspend(
          [this](std::shared_ptr<detail::WaitOp> op) {
            std::unique_lock lock(mutex_);
            if (closed_ || !buffer_.empty()) {
              lock.unlock();
              op->complete({});
              return;
            }
            receivers_.push_back(std::move(op));
          },
          [this](detail::WaitOp* op) { remove(receivers_, op); });
      if (ec) co_return std::nullopt;
    }
  }

  std::optional<T> try_receive() {
    std::optional<T> value;
    std::shared_ptr<detail::WaitOp> wake;
    {
      std::lock_guard lock(mutex_);
      if (buffer_.empty()) return std::nullopt;
      value.emplace(std::move(buffer_.front()));
      buffer_.pop_front();
      wake = pop_waiter(senders_);
    }
    if (wake) wake->complete({});
    return value;
  }

  void close() {
    std::deque<std::shared_ptr<detail::WaitOp>> all;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      all.swap(senders_);
      for (auto& r : receivers_) all.push_back(std::move(r));
      receivers_.clear();
    }
    for (auto& op : all) op->complete({});
  }

 private:
  static std::shared_ptr<detail::WaitOp> pop_waiter(std::deque<std::shared_ptr<detail::WaitOp>>& queue) {
    while (!queue.empty()) {
      auto op = std::move(queue.front());
      queue.pop_front();
      if (!op->done()) return op;
    }
    return nullptr;
  }
  void remove(std::deque<std::shared_ptr<detail::WaitOp>>& queue, detail::WaitOp* op) {
    std::lock_guard lock(mutex_);
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      if (it->get() == op) {
        queue.erase(it);
        return;
      }
    }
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
  std::size_t running() const;

 private:
  struct Child;
  void finished(std::uint64_t id);

  Runtime& runtime_;
  CancellationToken token_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::map<std::uint64_t, std::shared_ptr<Child>> children_;
  std::uint64_t next_id_ = 0;
  std::list<std::shared_ptr<detail::WaitOp>> joiners_;
};

}  // namespace runtime
