/*
 * Checks how a status text and a percentage become a progress bar state: the status selects the
 * mode, and the number is rounded and limited only where the mode shows real progress.
 */
#include "commands/events.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace commands {
namespace {

using core::ProgressStatus;

TEST(ResolveProgressBarState, MapsStatusAndPercentage) {
  struct Case {
    const char* status;
    float percent;
    ProgressStatus expected_status;
    std::optional<unsigned> expected_progress;
  };
  // Values are held to 0 to 100, with NaN counted as 0, so 99.5 gives 100 and 250 gives 100. An
  // error fills the bar whatever the percentage. Status names are case-sensitive, so "Downloading"
  // shows no bar.
  const Case cases[] = {
      {"downloading", 99.5f, ProgressStatus::Normal, 100u},
      {"downloading", 0.5f, ProgressStatus::Normal, 1u},  // halves away from zero
      {"downloading", -3.0f, ProgressStatus::Normal, 0u},
      {"downloading", 250.0f, ProgressStatus::Normal, 100u},
      {"verifying", std::nanf(""), ProgressStatus::Normal, 0u},
      {"extracting", 42.4f, ProgressStatus::Normal, 42u},
      {"extracting", INFINITY, ProgressStatus::Normal, 100u},
      {"error", 12.0f, ProgressStatus::Error, 100u},
      {"checking", 40.0f, ProgressStatus::Indeterminate, std::nullopt},
      {"Downloading", 50.0f, ProgressStatus::None, std::nullopt},
      {"ready", 100.0f, ProgressStatus::None, std::nullopt},
      {"idle", 0.0f, ProgressStatus::None, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto state = resolve_progress_bar_state(c.status, c.percent);
    EXPECT_EQ(state.status, c.expected_status) << c.status << " " << c.percent;
    EXPECT_EQ(state.progress, c.expected_progress) << c.status << " " << c.percent;
  }
}

}  // namespace
}  // namespace commands
