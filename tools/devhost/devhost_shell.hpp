// The devhost's stand-in for the desktop shell: it behaves as if the main window exists (or, with
// --no-window, as if it was closed) and reports every event, window request and opener call to
// an output instead of a real window.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/shell.hpp"

namespace devhost {

// One thing the shell did, in the two forms the devhost prints: a text line and a JSON object.
struct ShellRecord {
  std::string text;   // "event NAME JSON", "window hide", "open TARGET", ...
  core::Json json;    // {"event":NAME,"payload":...}, {"window":"hide"}, {"open":TARGET}, ...
  bool is_event = false;
  std::string event_name;
  core::Json payload;
};

using RecordSink = std::function<void(const ShellRecord&)>;

class DevhostShell final : public core::Shell {
 public:
  DevhostShell(bool has_window, RecordSink sink);

  void emit(std::string_view event, const core::Json& payload) override;
  std::shared_ptr<core::MainWindow> main_window() override;
  core::Status open_url(const std::string& url) override;
  core::Status open_path(const std::string& path) override;

  void record(ShellRecord record);

 private:
  class Window;
  std::mutex mutex_;
  RecordSink sink_;
  std::shared_ptr<Window> window_;
};

}  // namespace devhost
