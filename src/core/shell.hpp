// The seam between the back end and whatever shows it (the desktop window or the devhost). Modules
// report through this interface and never touch windows themselves. Every method may be called from
// any thread; implementations post window work to their own main loop and return at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace core {

enum class ProgressStatus { None, Normal, Indeterminate, Paused, Error };

struct ProgressBarState {
  ProgressStatus status = ProgressStatus::None;
  std::optional<unsigned> progress;  // 0..100; absent for None and Indeterminate
  bool operator==(const ProgressBarState&) const = default;
};

enum class AttentionKind { Critical, Informational };

std::string_view to_string(ProgressStatus status);  // none|normal|indeterminate|paused|error
std::string_view to_string(AttentionKind kind);     // critical|informational

// The launcher's main window ("main"). Requests are fire-and-forget; failures are ignored.
class MainWindow {
 public:
  virtual ~MainWindow() = default;
  virtual void hide() = 0;
  virtual void show() = 0;
  virtual void unminimize() = 0;
  virtual void focus() = 0;
  virtual void close() = 0;
  virtual void set_title(const std::string& title) = 0;
  virtual void set_progress(const ProgressBarState& state) = 0;
  virtual void request_attention(AttentionKind kind) = 0;
};

class Shell {
 public:
  virtual ~Shell() = default;
  // Broadcasts an event to every listener of the interface.
  virtual void emit(std::string_view event, const Json& payload) = 0;
  // The main window, or null when it no longer exists.
  virtual std::shared_ptr<MainWindow> main_window() = 0;
  // Opens a URL in the default browser / a folder in the file manager.
  virtual Status open_url(const std::string& url) = 0;
  virtual Status open_path(const std::string& path) = 0;
  // open_url that also tells `on_failure` (later, from any thread) when the opener, once started,
  // gave up with an error: no browser could be opened. A shell without a real opener never does.
  virtual Status open_url_reporting(const std::string& url, std::function<void(const std::string& error)> on_failure) {
    (void)on_failure;
    return open_url(url);
  }
};

}  // namespace core
