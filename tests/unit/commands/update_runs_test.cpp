#include "commands/update_runs.hpp"

#include <gtest/gtest.h>

namespace commands {
namespace {

using Clock = std::chrono::steady_clock;

TEST(UpdateRunsTest, PauseReachesEveryRunStillRegistered) {
  UpdateRuns runs;
  auto first = std::make_optional(runs.begin());
  const UpdateRuns::Handle second = runs.begin();
  const runtime::CancellationToken first_token = first->token();
  first.reset();  // ended: no longer paused by anything
  EXPECT_EQ(runs.cancel_all(), 1u);
  EXPECT_TRUE(second.token().is_cancelled());
  EXPECT_FALSE(first_token.is_cancelled());
}

TEST(UpdateRunsTest, CloseIsHeldWhileARunIsInProgressUnlessTheRequestIsRepeatedSoon) {
  UpdateRuns runs;
  const Clock::time_point t0 = Clock::now();
  EXPECT_FALSE(runs.hold_close(t0));  // nothing runs
  const UpdateRuns::Handle run = runs.begin();
  EXPECT_TRUE(runs.hold_close(t0));
  EXPECT_FALSE(runs.hold_close(t0 + std::chrono::seconds(3)));  // insisted: it closes
  EXPECT_TRUE(runs.hold_close(t0 + std::chrono::seconds(4)));  // a new request asks again
  EXPECT_TRUE(runs.hold_close(t0 + std::chrono::seconds(4) + UpdateRuns::kCloseInsistence));
}

}  // namespace
}  // namespace commands
