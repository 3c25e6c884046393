// The watched client session: start the client with its output in a session log, hand it the
// sign-in payload over standard input within a deadline, wait for it to exit and decide between a
// normal end and a crash. Window signals and events are the caller's business.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/process.hpp"
#include "core/result.hpp"
#include "crash_report/crash_report.hpp"
#include "launcher/launch_args.hpp"
#include "runtime/runtime.hpp"

namespace launcher {

namespace fs = std::filesystem;

inline constexpr std::chrono::seconds kHandoffDeadline{2};
inline constexpr std::size_t kKeepSessionLogs = 20;

struct SpawnedClientSession {
  core::Child child;
  std::string session_id;  // UUID version 7
  fs::path log_path;       // user_dir/logs/client-{id}.log
  fs::path crash_out_path; // user_dir/crashes/session-{id}.json
  fs::path crash_dir;      // user_dir/crashes
  std::optional<std::string> client_version;
  std::optional<std::string> channel;
};

// Where the client's standard output and error go. Closes its descriptors when destroyed.
class SessionStdio {
 public:
  enum class Mode { LogFile, Inherit, Null };
  SessionStdio() = default;
  SessionStdio(Mode mode, int out_fd, int err_fd) : mode_(mode), out_fd_(out_fd), err_fd_(err_fd) {}
  SessionStdio(SessionStdio&& other) noexcept;
  SessionStdio& operator=(SessionStdio&& other) noexcept;
  ~SessionStdio();

  Mode mode() const { return mode_; }
  // Descriptors for SpawnOptions (-1 is the null device).
  int stdout_fd() const;
  int stderr_fd() const;

 private:
  void close_all();
  Mode mode_ = Mode::Null;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

// Opens the log for writing (0600, truncated) with a second close-on-exec handle
// for standard error. Without a file the child inherits the launcher's streams; when the second
// handle cannot be made its output goes to the null device.
SessionStdio open_output_stdio_sync(const fs::path& log_path);

// Creates the logs and crashes folders, prunes old session logs to 20 and opens the session log.
SessionStdio prepare_watched_session_stdio(const fs::path& log_path, const fs::path& crash_dir);

// Kills the process group of a child that has not been reaped yet and waits for the child; errors
// are ignored. Blocking.
void kill_and_reap_child(core::Child& child);

// Starts the client as a ClientLaunchConfig describes it, as the leader of its own process group. `handoff_deadline` bounds the write of
// the standard-input payload; a child that does not take it in time is killed and reaped.
runtime::Task<core::Result<SpawnedClientSession, ClientLaunchError>> spawn_watched_client(
    runtime::Runtime& runtime, ClientLaunchConfig config,
    std::chrono::steady_clock::duration handoff_deadline = kHandoffDeadline);

// 0, 129, 130 and 143, and the signals SIGHUP, SIGINT and SIGTERM end a session normally.
bool is_normal_exit(const core::ExitStatus& status);

// Waits for the client to exit. Nothing for a normal end, otherwise the crash report: the one the
// client wrote, or one synthesised from the exit status (also when waiting itself failed).
runtime::Task<std::optional<crash_report::CrashReport>> await_client_session(runtime::Runtime& runtime,
                                                                            SpawnedClientSession session);

// synthesize_native_crash on a blocking worker; on the current task if the worker fails.
runtime::Task<crash_report::CrashReport> synthesize_native_crash_async(runtime::Runtime& runtime,
                                                                       crash_report::NativeExitFacts facts);

}  // namespace launcher
