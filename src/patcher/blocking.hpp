// Hands file-system work to the runtime's blocking pool and turns a failed worker (an exception
// escaping the work) into the caller's error value, so no exception leaves the patcher.
//
// Callers pass named callables: g++ 12 destroys a lambda (or any braced aggregate temporary) that
// is created inside a co_await expression twice.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <type_traits>
#include <utility>

#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace patcher {

template <class F, class OnFailure>
auto run_blocking(runtime::Runtime& rt, F fn, OnFailure on_failure) -> runtime::Task<std::invoke_result_t<F&>> {
  std::string failure;
  try {
    co_return co_await runtime::spawn_blocking(rt, std::move(fn));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  co_return on_failure(std::move(failure));
}

// Runs fn(0) .. fn(count - 1) on up to `parallel` blocking workers and returns the results in index
// order; an item whose work threw has no result.
template <class R, class F>
runtime::Task<std::vector<std::optional<R>>> map_blocking(runtime::Runtime& rt, std::size_t count,
                                                          std::size_t parallel, F fn) {
  struct State {
    explicit State(std::size_t count, std::size_t workers) : results(count), done(workers) {}
    std::vector<std::optional<R>> results;
    std::atomic<std::size_t> next{0};
    runtime::Channel<bool> done;
  };
  const std::size_t workers = std::max<std::size_t>(1, std::min(parallel, count));
  auto state = std::make_shared<State>(count, workers);
  for (std::size_t w = 0; w < workers; ++w) {
    asio::post(rt.blocking_pool(), [state, fn, count] {
      for (std::size_t i = state->next++; i < count; i = state->next++) {
        try {
          state->results[i].emplace(fn(i));
        } catch (...) {
          // the item keeps no result
        }
      }
      state->done.try_send(true);
    });
  }
  for (std::size_t w = 0; w < workers; ++w) co_await state->done.receive();
  co_return std::move(state->results);
}

}  // namespace patcher
