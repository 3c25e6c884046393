// Splitting a piece of work over several threads: used where a single pass over tens of thousands
// of records would otherwise keep one core busy while the others wait for its result.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace core {

// Runs `work(part, begin, end)` for up to `parts` contiguous ranges of near-equal size covering
// [0, count), each on a thread of its own (the calling thread takes the first), and returns once
// all have ended. The first exception a range throws is rethrown after that.
template <class Work>
void for_each_range(std::size_t count, std::size_t parts, Work&& work) {
  parts = std::clamp<std::size_t>(parts, 1, std::max<std::size_t>(count, 1));
  std::vector<std::exception_ptr> failures(parts);
  auto run = [&](std::size_t part) {
    try {
      work(part, count * part / parts, count * (part + 1) / parts);
    } catch (...) {
      failures[part] = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> threads;
    threads.reserve(parts - 1);
    for (std::size_t part = 1; part < parts; ++part) threads.emplace_back(run, part);
    run(0);
  }  // joined here
  for (auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

// The threads a split over `count` items is worth: one per `per_thread` items, at most the
// machine's hardware threads (or `limit` when given).
inline std::size_t useful_threads(std::size_t count, std::size_t per_thread, std::size_t limit = 0) {
  const std::size_t hardware = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t cap = limit == 0 ? hardware : std::min(limit, hardware);
  return std::clamp<std::size_t>(count / std::max<std::size_t>(per_thread, 1), 1, cap);
}

}  // namespace core
