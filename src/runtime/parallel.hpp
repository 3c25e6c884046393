// Work spread over a few threads of its own, and the one way a worker's exception becomes an error
// value: used where a pass over tens of thousands of records or files would otherwise keep one
// core busy while the others wait, and wherever work runs on a thread no exception may leave.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace runtime {

// The text of the exception being handled: its what(), or this for one that is no std::exception.
inline constexpr std::string_view kUnknownFailureText = "unknown failure";
inline std::string current_exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return std::string(kUnknownFailureText);
  }
}

// fn's answer, or the text of what it threw.
template <class F>
auto caught(F&& fn) -> core::Result<std::invoke_result_t<F&>, std::string> {
  using R = std::invoke_result_t<F&>;
  try {
    if constexpr (std::is_void_v<R>) {
      fn();
      return {};
    } else {
      return core::Result<R, std::string>(fn());
    }
  } catch (...) {
    return core::fail(current_exception_text());
  }
}

// Runs fn for every item 0 .. count - 1 on up to `limit` threads (the calling thread is one of
// them), each thread taking the next item nobody has taken, and returns once all have ended. fn is
// called as fn(item) or, when it takes two numbers, as fn(item, worker), `worker` naming the
// thread (0 .. limit - 1; 0 is the calling thread) for what a thread keeps between its items. An
// item that throws is the result, as the text of what it threw; no item starts after it. When
// fewer threads can be started than asked for, the ones that run take every item.
template <class Fn>
core::Result<void, std::string> parallel_for(std::size_t count, std::size_t limit, Fn&& fn) {
  if (count == 0) return {};
  const std::size_t workers = std::clamp<std::size_t>(limit, 1, count);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex failure_mutex;
  std::optional<std::string> failure;
  auto work = [&](std::size_t worker) noexcept {
    for (std::size_t item = next++; item < count && !failed.load(std::memory_order_relaxed); item = next++) {
      auto done = caught([&] {
        if constexpr (std::is_invocable_v<Fn&, std::size_t, std::size_t>) {
          fn(item, worker);
        } else {
          fn(item);
        }
      });
      if (done) continue;
      std::lock_guard lock(failure_mutex);
      if (!failure) failure.emplace(std::move(done).error());
      failed = true;
    }
  };
  {
    std::vector<std::jthread> threads;
    try {
      threads.reserve(workers - 1);
      for (std::size_t worker = 1; worker < workers; ++worker) threads.emplace_back(work, worker);
    } catch (...) {  // no thread to be had: the ones running share the items
    }
    work(0);
  }  // joined here
  if (failure) return core::fail(std::move(*failure));
  return {};
}

// The threads a split over `count` items is worth: one per `per_thread` items, at most the
// machine's hardware threads (or `limit` when given).
inline std::size_t useful_threads(std::size_t count, std::size_t per_thread, std::size_t limit = 0) {
  const std::size_t hardware = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t cap = limit == 0 ? hardware : std::min(limit, hardware);
  return std::clamp<std::size_t>(count / std::max<std::size_t>(per_thread, 1), 1, cap);
}

}  // namespace runtime
