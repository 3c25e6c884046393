// Work handed to the GTK main thread from any thread, run in the order it was posted. Scripts for
// the web view are batched: consecutive ones are evaluated in one call, which keeps bursts of
// events cheap without reordering them against other work.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace platform::gtk {

class MainQueue {
 public:
  using ScriptRunner = std::function<void(const std::string& script)>;

  // Set on the main thread before scripts are posted.
  void set_script_runner(ScriptRunner runner) { runner_ = std::move(runner); }

  void post(std::function<void()> work);
  void post_script(std::string script);

  // True on the thread that runs the default main context.
  static bool on_main_thread();

 private:
  struct Item {
    std::function<void()> work;  // empty for a script
    std::string script;
  };
  static int drain_cb(void* self);
  void schedule_locked();
  void drain();

  std::mutex mutex_;
  std::deque<Item> items_;
  bool scheduled_ = false;
  ScriptRunner runner_;
};

}  // namespace platform::gtk
