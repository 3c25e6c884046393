// One suspended waiter of a runtime primitive. The primitive completes it from any thread; the
// waiting task resumes on its own executor (its strand). A waiter that asio cancels (for example the
// losing side of `a || b`) completes with operation_aborted and is forgotten by its primitive.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <system_error>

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

// Suspends until `arm` has been handed the WaitOp and something completes it. `arm` returns false
// when it completed (or wants to complete) the wait at once; `disarm` removes the op on cancellation.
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

}  // namespace runtime::detail
