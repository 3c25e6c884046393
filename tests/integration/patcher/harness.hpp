// What the patcher's integration tests share: the command layer run in-process against a shell
// that records every event and window request, the fault-injecting HTTP server, and helpers that
// publish test manifests on the stack's CDN.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands/app.hpp"
#include "core/process.hpp"
#include "core/shell.hpp"
#include "runtime/runtime.hpp"
#include "stack.hpp"

namespace patcher_it {

namespace fs = std::filesystem;
using nlohmann::json;

// Events and window requests, in the order they were made.
class RecordingShell final : public core::Shell {
 public:
  void emit(std::string_view event, const core::Json& payload) override;
  std::shared_ptr<core::MainWindow> main_window() override;
  core::Status open_url(const std::string& url) override;
  core::Status open_path(const std::string& path) override;

  using Clock = std::chrono::steady_clock;
  struct Progress {
    json record;
    Clock::time_point at;  // when the shell received it
  };
  std::vector<Progress> take_progress();       // patch_progress payloads since the last call
  std::vector<std::string> take_window_ops();  // "progress normal 42", "attention critical", ...
  std::vector<json> peek_progress();
  void record_window(std::string op);

 private:
  std::mutex mutex_;
  std::vector<Progress> progress_;
  std::vector<std::string> window_ops_;
  std::shared_ptr<core::MainWindow> window_;
};

struct UpdateRun {
  bool ok = false;
  json value;         // the command's answer
  std::string error;  // the command's error string
  std::vector<json> records;
  std::vector<RecordingShell::Clock::time_point> times;  // of each record
  std::vector<std::string> window_ops;

  // Time between record `index` and the one before it.
  std::chrono::milliseconds gap_before(std::size_t index) const;

  // Records with this phase key (or, for "error", this status).
  std::vector<json> with_phase(const std::string& phase_key) const;
  std::vector<std::string> phase_keys() const;
};

// The real command layer with a recording shell and the shared HTTP client.
class Launcher {
 public:
  Launcher();
  UpdateRun start_game_update(const std::string& manifest_url, const fs::path& install_dir, bool repair = false);
  UpdateRun check_game_update_needed(const std::string& manifest_url, const fs::path& install_dir);
  // A command called by name with JSON arguments, as the interface calls it.
  UpdateRun dispatch(const std::string& command, const json& args);
  // The command's answer alone, leaving the records to the run in progress.
  json answer(const std::string& command, const json& args);
  // The records so far, left for the run in progress to take.
  std::vector<json> records_so_far();
  commands::AppContext& app() { return *app_; }
  // The titles of the desktop notifications sent so far.
  std::vector<std::string> notifications();

 private:
  commands::CommandResult call(const std::string& command, const json& args);
  runtime::Runtime runtime_;
  RecordingShell shell_;
  std::unique_ptr<commands::AppContext> app_;
  std::unique_ptr<commands::Dispatcher> dispatcher_;
  std::mutex notified_mutex_;
  std::vector<std::string> notified_;
};

// tests/fixtures/fault_http_server.py serving `root`.
class FaultServer {
 public:
  static std::unique_ptr<FaultServer> start(const fs::path& root, std::string& error);
  ~FaultServer();
  std::string url(const std::string& fault, const std::string& relative_path) const;
  std::string base() const;  // "http://127.0.0.1:PORT": a path below it starts with its fault
  json counts() const;  // requests per path

 private:
  FaultServer(core::Child child, int port) : child_(std::move(child)), port_(port) {}
  core::Child child_;
  int port_;
};

// Starts `talvex-devhost invoke start_game_update ARGS` with its output in `out`.
core::Child start_devhost(const json& args, const fs::path& out);

json read_json(const fs::path& path);
std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& data);
std::string sha256_of_file(const fs::path& path);
// A fresh, empty folder under the test's scratch area.
fs::path fresh_dir(const std::string& name);
// Every ".tmp.download" file below the folder.
std::vector<std::string> temp_files(const fs::path& dir);

// The channel's manifest on the stack (live or test).
json stack_manifest(const talvex::testing::LocalStack& stack, const std::string& channel);
// Publishes a manifest under the stack's CDN root; returns its URL.
std::string publish_manifest(const talvex::testing::LocalStack& stack, const std::string& name, const json& manifest);
// The local file the stack serves for a CDN URL.
fs::path cdn_file(const talvex::testing::LocalStack& stack, const std::string& url);

}  // namespace patcher_it
