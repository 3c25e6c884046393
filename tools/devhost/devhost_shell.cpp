/*
 * Turns each call made on the shell into a ShellRecord and passes it to the sink instead of acting
 * on a desktop. Window requests, events and open calls all end in record(), which holds the mutex
 * while the sink runs, so records from several threads reach it one at a time. The sink must
 * therefore not call back into the shell, as the mutex is not recursive.
 */
#include "tools/devhost/devhost_shell.hpp"

namespace devhost {

using core::Json;

class DevhostShell::Window final : public core::MainWindow {
 public:
  // Keeps a plain reference, so a window obtained from main_window() must not be used once the
  // shell is gone.
  explicit Window(DevhostShell& shell) : shell_(shell) {}
  void hide() override { op("hide"); }
  void show() override { op("show"); }
  void unminimize() override { op("unminimize"); }
  void focus() override { op("focus"); }
  void close() override { op("close"); }
  void set_title(const std::string& title) override {
    shell_.record({"window title " + title, Json{{"window", "title"}, {"title", title}}});
  }
  void set_progress(const core::ProgressBarState& state) override {
    const std::string status(core::to_string(state.status));
    Json json{{"window", "progress"}, {"status", status}};
    std::string text = "window progress " + status;
    // Without a progress value both forms carry the status alone, so a reader of the JSON must
    // expect the key to be absent.
    if (state.progress) {
      json["progress"] = *state.progress;
      text += " " + std::to_string(*state.progress);
    }
    shell_.record({text, json});
  }
  void request_attention(core::AttentionKind kind) override {
    const std::string name(core::to_string(kind));
    shell_.record({"window attention " + name, Json{{"window", "attention"}, {"kind", name}}});
  }

 private:
  void op(const std::string& name) { shell_.record({"window " + name, Json{{"window", name}}}); }
  DevhostShell& shell_;
};

DevhostShell::DevhostShell(bool has_window, RecordSink sink) : sink_(std::move(sink)) {
  // Otherwise window_ stays null, and main_window() returns null as it would for a closed window.
  if (has_window) window_ = std::make_shared<Window>(*this);
}

void DevhostShell::record(ShellRecord record) {
  std::lock_guard lock(mutex_);
  sink_(record);
}

void DevhostShell::emit(std::string_view event, const Json& payload) {
  ShellRecord r{"event " + std::string(event) + " " + core::to_json_compact(payload),
                Json{{"event", std::string(event)}, {"payload", payload}}};
  r.is_event = true;
  r.event_name = std::string(event);
  r.payload = payload;
  // The record is built before the lock is taken, so serialising a large payload does not hold up
  // other threads.
  record(std::move(r));
}

std::shared_ptr<core::MainWindow> DevhostShell::main_window() {
  std::lock_guard lock(mutex_);
  return window_;
}

core::Status DevhostShell::open_url(const std::string& url) {
  record({"open " + url, Json{{"open", url}}});
  return {};
}

core::Status DevhostShell::open_path(const std::string& path) {
  record({"open " + path, Json{{"open", path}}});
  return {};
}

}  // namespace devhost
