#include "core/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace core {
namespace {

// Every position is handed out exactly once, the ranges in order and without gaps, whatever the
// split; a range that throws is reported after all have ended.
TEST(ForEachRange, CoversEveryPositionOnceAndReportsAFailure) {
  for (const auto& [count, parts] : std::vector<std::pair<std::size_t, std::size_t>>{{0, 4}, {1, 8}, {7, 3}, {1000, 8}, {5, 1}}) {
    std::vector<std::atomic<int>> seen(count);
    std::vector<std::pair<std::size_t, std::size_t>> ranges(std::max<std::size_t>(parts, 1));
    for_each_range(count, parts, [&](std::size_t part, std::size_t begin, std::size_t end) {
      ranges[part] = {begin, end};
      for (std::size_t i = begin; i < end; ++i) ++seen[i];
    });
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(seen[i].load(), 1) << count << "/" << parts << " at " << i;
    if (count >= parts) {
      for (std::size_t part = 1; part < parts; ++part) EXPECT_EQ(ranges[part].first, ranges[part - 1].second);
    }
  }

  std::atomic<int> ended{0};
  EXPECT_THROW(for_each_range(100, 4, [&](std::size_t part, std::size_t, std::size_t) {
                 if (part == 2) throw std::runtime_error("part 2");
                 std::this_thread::sleep_for(std::chrono::milliseconds(20));
                 ++ended;
               }),
               std::runtime_error);
  EXPECT_EQ(ended.load(), 3);  // the others ran to their end first
}

}  // namespace
}  // namespace core
