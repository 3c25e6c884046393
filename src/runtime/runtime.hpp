// The asynchronous runtime: a multi-threaded task pool running C++20 coroutines (standalone Asio),
// a separate pool of blocking worker threads, timers, and task spawning. Both pools start with few
// threads and grow while work waits (runtime/elastic_pool.hpp).
//
// Every task spawned through the runtime runs on its own strand, so a task's completions never run
// concurrently with each other. The waiting primitives in this module rely on that when they are
// raced against other operations with asio's awaitable operators (`||`).
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/elastic_pool.hpp"

namespace runtime {

template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;
using Clock = std::chrono::steady_clock;

class Runtime {
 public:
  // Upper limits: task_threads 0 means one per core (at least 2); blocking threads grow up to
  // blocking_threads. The task pool starts with kInitialTaskThreads, the blocking pool with one.
  static constexpr unsigned kInitialTaskThreads = 2;
  explicit Runtime(unsigned task_threads = 0, unsigned blocking_threads = 64);
  ~Runtime();  // stops both pools and joins their threads
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // A fresh strand on the task pool.
  Executor make_strand();
  ElasticPool& blocking_pool() { return blocking_; }
  ElasticPool& task_pool() { return tasks_; }

  // Starts a task on its own strand and forgets it. An exception escaping the task is swallowed:
  // tasks report failures as values.
  void spawn(Task<void> task) {
    asio::co_spawn(make_strand(), std::move(task), [](std::exception_ptr) {});
  }
  void spawn_on(const Executor& executor, Task<void> task) {
    asio::co_spawn(executor, std::move(task), [](std::exception_ptr) {});
  }

  // Blocks the calling (non-task) thread until the task has finished and returns its value.
  template <class T>
  T block_on(Task<T> task);

  void stop();  // stops accepting work; running handlers finish

 private:
  ElasticPool tasks_;
  ElasticPool blocking_;
};

namespace detail {
template <class R>
struct BlockingBox {
  std::optional<R> value;
};
template <>
struct BlockingBox<void> {};
}  // namespace detail

// Runs fn on the blocking pool and resumes the awaiting task on its own executor with fn's result.
// fn never runs on a task thread.
template <class F>
auto spawn_blocking(ElasticPool& pool, F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Box = detail::BlockingBox<R>;
  auto box = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Box)>(
      [&pool](auto handler, F fn) {
        asio::post(pool, [handler = std::move(handler), fn = std::move(fn)]() mutable {
          Box box;
          std::exception_ptr error;
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
            } else {
              box.value.emplace(fn());
            }
          } catch (...) {
            error = std::current_exception();
          }
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, [handler = std::move(handler), error, box = std::move(box)]() mutable {
            std::move(handler)(error, std::move(box));
          });
        });
      },
      asio::use_awaitable, std::move(fn));
  if constexpr (!std::is_void_v<R>) co_return std::move(*box.value);
}

template <class F>
auto spawn_blocking(Runtime& rt, F fn) -> Task<std::invoke_result_t<F&>> {
  return spawn_blocking(rt.blocking_pool(), std::move(fn));
}

// Suspends the calling task for the duration (cancellable through asio's cancellation slots).
Task<void> sleep_for(Clock::duration duration);

template <class T>
T Runtime::block_on(Task<T> task) {
  std::promise<T> promise;
  auto future = promise.get_future();
  spawn([](Task<T> inner, std::promise<T>& out) -> Task<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(inner);
        out.set_value();
      } else {
        out.set_value(co_await std::move(inner));
      }
    } catch (...) {
      out.set_exception(std::current_exception());
    }
  }(std::move(task), promise));
  return future.get();
}

}  // namespace runtime
