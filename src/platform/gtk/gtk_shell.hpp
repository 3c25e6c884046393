// The desktop shell on GTK 3 and WebKitGTK: one application window ("main") holding the web view
// with the embedded interface. Implements core::Shell for the back end: events go to the page,
// window requests to the window, and both are posted to the GTK main thread from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "core/shell.hpp"
#include "platform/assets.hpp"

namespace platform::gtk {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct ShellConfig {
  std::string app_id;  // also names the desktop entry the dock signals refer to
  std::string title;
  // The window's size at 100 % text scale, also its smallest; both grow with the text scale.
  int width = 1024;
  int height = 680;
  Rgba background;  // shown before the page paints
  const AssetTable* assets = nullptr;
  std::string start_path = "/index.html";      // may carry a query
  std::filesystem::path storage_dir;           // the web view's persistent data
  std::filesystem::path cache_dir;             // its caches; empty: storage_dir/cache
  bool sandbox = true;                         // web process in a bubblewrap sandbox
  bool developer_extras = false;               // the web inspector; never in a shipped build
  std::vector<std::string> document_start_scripts;
};

using InvokeHandler = std::function<void(const std::string& name, const core::Json& args, commands::Reply reply)>;

class GtkShell final : public core::Shell {
 public:
  explicit GtkShell(ShellConfig config);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Every call from the page; set before run().
  void set_invoke_handler(InvokeHandler handler);
  // The desktop asked to reopen the running launcher.
  void set_reopen_handler(std::function<void()> handler);
  // Asked on the main thread when the window is to close; true holds the window open.
  void set_close_guard(std::function<bool()> guard);

  void emit(std::string_view event, const core::Json& payload) override;
  std::shared_ptr<core::MainWindow> main_window() override;
  core::Status open_url(const std::string& url) override;
  core::Status open_url_reporting(const std::string& url,
                                  std::function<void(const std::string& error)> on_failure) override;
  core::Status open_path(const std::string& path) override;

  // Desktop notifications go over the session bus; without one they cannot be shown.
  std::string notification_permission();
  core::Status notify(const std::string& title, const std::string& body);
  // The platform's folder chooser over the window; `done` runs once on the main thread with the
  // chosen folder, or none when cancelled. From any thread.
  void choose_folder(std::string title, std::string start_dir, std::function<void(std::optional<std::string>)> done);
  // The same, posted to the main thread when called from another; a failure there is not seen.
  core::Status notify_from_any_thread(const std::string& title, const std::string& body);

  // Gives up the application's bus name so that a new process image can take it at once.
  void release_for_restart();

  // Connects to the display; fails when there is none.
  core::Status open_display();
  // Runs the event loop; the window is created when the application is activated the first
  // time. Returns the loop's exit status once the window has closed.
  int run();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A plain error dialog for a launcher that cannot show its window (the display must be open);
// returns once the user has closed it.
void show_error_dialog(const std::string& title, const std::string& message, const std::string& detail);

// "GTK a.b.c, WebKitGTK x.y.z": the toolkit versions this process runs with, for the log.
std::string toolkit_versions();


}  // namespace platform::gtk
