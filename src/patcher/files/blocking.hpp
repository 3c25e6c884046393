// Hands file-system work to the runtime's blocking pool. A failed worker (an exception escaping
// the work) becomes an I/O error with one text, so no exception leaves the patcher and no caller
// mistakes a crash for an answer.
//
// Callers pass named callables: g++ 12 destroys a lambda (or any braced aggregate temporary) that
// is created inside a co_await expression twice.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "patcher/manifest/models.hpp"
#include "runtime/parallel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace patcher {

// The text a failed worker gives, followed by what it threw.
inline constexpr std::string_view kWorkerFailedText = "background task failed: ";

namespace detail {

template <class T>
struct Offloaded {
  using type = core::Result<T, PatcherError>;
};
template <class T>
struct Offloaded<core::Result<T, PatcherError>> {
  using type = core::Result<T, PatcherError>;
};

}  // namespace detail

// Runs fn on the blocking pool. Its answer comes back as Result<T, PatcherError> (an answer that
// already is one is passed through); a worker that failed gives Io(kWorkerFailedText + why).
template <class F>
auto offload_async(runtime::Runtime& rt, F fn) -> runtime::Task<typename detail::Offloaded<std::invoke_result_t<F&>>::type> {
  using R = std::invoke_result_t<F&>;
  using Out = typename detail::Offloaded<R>::type;
  auto guarded = [fn = std::move(fn)]() mutable { return runtime::caught(fn); };
  std::string failure;
  try {
    auto answer = co_await runtime::spawn_blocking(rt, std::move(guarded));
    if (answer) {
      if constexpr (std::is_void_v<R>) {
        co_return Out{};
      } else {
        co_return Out(std::move(answer).value());
      }
    }
    failure = std::move(answer).error();
  } catch (...) {  // the pool could not take the work
    failure = runtime::current_exception_text();
  }
  co_return Out(core::fail(PatcherError::io(std::string(kWorkerFailedText) + failure)));
}

// Runs fn(0) .. fn(count - 1) on up to `parallel` blocking workers and returns the results in index
// order. Work that throws stops the remaining items and fails the whole call the same way as
// `offload_async`.
template <class R, class F>
runtime::Task<core::Result<std::vector<R>, PatcherError>> map_blocking_async(runtime::Runtime& rt, std::size_t count,
                                                                       std::size_t parallel, F fn) {
  struct State {
    explicit State(std::size_t count, std::size_t workers) : results(count), done(workers) {}
    std::vector<std::optional<R>> results;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::string failure;
    runtime::Channel<bool> done;
  };
  const std::size_t workers = std::max<std::size_t>(1, std::min(parallel, count));
  auto state = std::make_shared<State>(count, workers);
  for (std::size_t w = 0; w < workers; ++w) {
    asio::post(rt.blocking_pool(), [state, fn, count] {
      for (std::size_t i = state->next++; i < count && !state->failed; i = state->next++) {
        auto done = runtime::caught([&] { state->results[i].emplace(fn(i)); });
        if (!done) {
          std::lock_guard lock(state->mutex);
          if (!state->failed.exchange(true)) state->failure = std::move(done).error();
        }
      }
      state->done.try_send(true);
    });
  }
  for (std::size_t w = 0; w < workers; ++w) co_await state->done.receive();
  if (state->failed) co_return core::fail(PatcherError::io(std::string(kWorkerFailedText) + state->failure));
  std::vector<R> out;
  out.reserve(count);
  for (auto& result : state->results) out.push_back(std::move(*result));
  co_return out;
}

}  // namespace patcher
