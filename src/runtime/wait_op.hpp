// One suspended waiter of a runtime primitive. The primitive completes it from any thread; the
// waiting task resumes on its own executor (its strand). A waiter that asio cancels (for example the
// losing side of `a || b`) completes with operation_aborted and is forgotten by its primitive.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

namespace runtime::detail {

class WaitOp {
 public:
  virtual ~WaitOp() = default;
  // Completes the wait once; later calls do nothing. Returns whether this call completed it.
  bool complete(std::error_code ec) {
    if (done_.exchange(true)) return false;
    resume(ec);
    return true;
  }
  bool done() const { return done_.load(); }

 protected:
  virtual void resume(std::error_code ec) = 0;

 private:
  std::atomic<bool> done_{false};
};

template <class Handler>
class HandlerWaitOp final : public WaitOp {
 public:
  explicit HandlerWaitOp(Handler handler) : handler_(std::move(handler)) {}

  // Connects asio's per-operation cancellation. on_cancel runs on the waiter's own executor and
  // removes this waiter from its primitive before the wait completes with operation_aborted.
  void connect_cancellation(std::shared_ptr<HandlerWaitOp> self, std::function<void()> on_cancel) {
    auto slot = asio::get_associated_cancellation_slot(handler_);
    if (!slot.is_connected()) return;
    std::weak_ptr<HandlerWaitOp> weak = self;
    slot.assign([weak, on_cancel = std::move(on_cancel)](asio::cancellation_type) {
      if (auto op = weak.lock()) {
        if (!op->done()) {
          on_cancel();
          op->complete(asio::error::operation_aborted);
        }
      }
    });
  }

 private:
  void resume(std::error_code ec) override {
    auto executor = asio::get_associated_executor(handler_);
    asio::post(executor, [handler = std::move(handler_), ec]() mutable {
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.clear();
      std::move(handler)(ec);
    });
  }

  Handler handler_;
};

// How a primitive completes a waiter: with no error when the wait is over (whatever it waited for
// now belongs to it), with closed_error() when the primitive was closed. asio's cancellation
// completes it with operation_aborted.
inline std::error_code closed_error() { return asio::error::shut_down; }

// A wait that asio cancelled ends the way asio's own awaitable operations end: with an exception.
inline void throw_if_aborted(const std::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw std::system_error(ec);
}

// Whether the waiting task has been told to stop while its wait completed, for example because it
// lost an `||` race: `stop_requested(co_await asio::this_coro::cancellation_state)`. Such a task
// gives back what it was handed instead of returning it to a caller that is no longer there.
inline bool stop_requested(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// Completes the first waiter in `queue` that is still waiting; false when there is none. Called
// with the primitive's lock held. A waiter that asio cancels at the same moment either loses to
// this call or completes itself first, never both, so what is handed over has exactly one owner.
template <class Queue>
bool wake_first(Queue& queue, std::error_code ec = {}) {
  while (!queue.empty()) {
    auto op = std::move(queue.front());
    queue.pop_front();
    if (op->complete(ec)) return true;
  }
  return false;
}

// Removes a cancelled waiter from `queue` (the primitive's lock held).
template <class Queue>
void forget(Queue& queue, WaitOp* op) {
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    if (it->get() == op) {
      queue.erase(it);
      return;
    }
  }
}

// Suspends until `arm` has been handed the WaitOp and something completes it (`arm` may complete it
// at once); `disarm` removes the op from its primitive on cancellation.
template <class Arm, class Disarm>
asio::awaitable<std::error_code> suspend(Arm arm, Disarm disarm) {
  auto token = asio::experimental::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(std::error_code)>(
      [](auto handler, Arm arm, Disarm disarm) {
        using Op = HandlerWaitOp<decltype(handler)>;
        auto op = std::make_shared<Op>(std::move(handler));
        op->connect_cancellation(op, [disarm, op_ptr = op.get()]() mutable { disarm(op_ptr); });
        arm(std::shared_ptr<WaitOp>(op));
      },
      token, std::move(arm), std::move(disarm));
  co_return ec;
}

// The wait of every primitive here: under `mutex`, `ready()` either ends the wait at once (it may
// take what the waiter waits for, and answers the completion code) or answers nullopt, and the
// waiter joins `queue` until the primitive completes it (see wake_first) or asio cancels it.
// `ready` is usually a lambda written into the co_await expression, so it may capture only `this`,
// pointers or references (g++ 12 destroys such a temporary twice; that must be harmless).
template <class Queue, class Ready>
asio::awaitable<std::error_code> wait_in(std::mutex& mutex, Queue& queue, Ready ready) {
  // Named, then moved: g++ 12 destroys lambda temporaries inside a co_await expression twice.
  auto arm = [&mutex, &queue, ready](std::shared_ptr<WaitOp> op) mutable {
    std::unique_lock lock(mutex);
    if (const std::optional<std::error_code> now = ready()) {
      lock.unlock();
      op->complete(*now);
      return;
    }
    queue.push_back(std::move(op));
  };
  auto disarm = [&mutex, &queue](WaitOp* op) {
    std::lock_guard lock(mutex);
    forget(queue, op);
  };
  co_return co_await suspend(std::move(arm), std::move(disarm));
}

}  // namespace runtime::detail
