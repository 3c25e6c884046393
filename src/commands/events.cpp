/*
 * Turns patch progress into the window's progress indicator and brings the main window back into
 * view.
 */
#include "commands/events.hpp"

#include <cmath>

namespace commands {

core::ProgressBarState resolve_progress_bar_state(std::string_view status, float percent) {
  using core::ProgressStatus;
  if (status == "error") return {ProgressStatus::Error, 100u};
  if (status == "checking") return {ProgressStatus::Indeterminate, std::nullopt};
  if (status == "downloading" || status == "verifying" || status == "extracting") {
    // NaN compares false with both bounds, so it would slip through the clamp below and make the
    // cast to unsigned undefined.
    if (std::isnan(percent)) return {ProgressStatus::Normal, 0u};
    // Rounding comes before clamping: 42.5 gives 43, 100.4 gives 100, and -0.5 rounds to -1 and is
    // then raised to 0.
    const double rounded = std::round(static_cast<double>(percent));  // halves away from zero
    const double clamped = rounded < 0 ? 0 : rounded > 100 ? 100 : rounded;
    return {ProgressStatus::Normal, static_cast<unsigned>(clamped)};
  }
  return {ProgressStatus::None, std::nullopt};
}

void update_window_progress(core::MainWindow& window, std::string_view status, float percent) {
  window.set_progress(resolve_progress_bar_state(status, percent));
}

void reveal_main_window(core::Shell& shell) {
  auto window = shell.main_window();
  if (!window) return;
  window->unminimize();
  window->show();
  window->focus();
}

}  // namespace commands
