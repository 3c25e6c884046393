#include "launcher/session.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>

#include "core/crypto.hpp"
#include "core/fs.hpp"
#include "core/utf8.hpp"
#include "launcher/installed_game.hpp"
#include "patcher/patcher.hpp"

namespace launcher {
namespace {

using crash_report::CrashReport;
using crash_report::NativeExitFacts;
using LaunchResult = core::Result<void, ClientLaunchError>;

// A client that exits before taking its payload must cost the launcher an EPIPE error, not its
// life. Children start with default signal dispositions, so this does not reach the client.
void ignore_broken_pipe_signal() {
  // The signal disposition belongs to the whole process, so setting it once is enough for later
  // launches.
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// Writes the payload to the child's standard input and closes it, within the deadline.
runtime::Task<LaunchResult> deliver_handoff(core::Child& child, const std::string& payload,
                                            std::chrono::steady_clock::duration deadline) {
  if (child.stdin_fd() < 0) {
    co_return core::fail(ClientLaunchError::process("Client stdin pipe was unexpectedly unavailable"));
  }
  ignore_broken_pipe_signal();
  // The asynchronous descriptor takes its own handle; the child's is closed at once so that
  // closing the descriptor is the end of input.
  const int fd = ::fcntl(child.stdin_fd(), F_DUPFD_CLOEXEC, 0);
  // Saved before close_stdin, whose own system call could overwrite errno.
  const int dup_error = errno;
  child.close_stdin();
  if (fd < 0) {
    co_return core::fail(
        ClientLaunchError::process("Failed to deliver auth handoff to client stdin: " + core::os_error_text(dup_error)));
  }
  // The timer cancels the write when the deadline passes. Both share the pipe through `state`
  // because the timer's handler may run after this coroutine has returned.
  struct WriteState {
    asio::posix::stream_descriptor pipe;
    bool timed_out = false;
  };
  const auto executor = co_await asio::this_coro::executor;
  // From here the stream descriptor owns `fd`, and closing the pipe releases it.
  auto state = std::make_shared<WriteState>(WriteState{asio::posix::stream_descriptor(executor, fd)});
  std::error_code ignored;
  state->pipe.non_blocking(true, ignored);  // the first write is tried at once and must not block
  asio::steady_timer timer(executor, deadline);
  timer.async_wait([state](std::error_code ec) {
    // An error here means that the timer was cancelled because the write finished first.
    if (ec) return;
    state->timed_out = true;
    std::error_code ignored;
    state->pipe.cancel(ignored);
  });
  auto [error, written] = co_await asio::async_write(state->pipe, asio::buffer(payload),
                                                     asio::experimental::as_tuple(asio::use_awaitable));
  (void)written;
  // A handler that was already queued can still run after this. It then finds a closed pipe, and
  // its cancel merely fills an ignored error code.
  timer.cancel();
  state->pipe.close(ignored);
  // Tested before `error`: a write cancelled by the timer also reports an error, which would
  // otherwise hide the timeout behind a general delivery failure.
  if (state->timed_out) {
    co_return core::fail(ClientLaunchError::process("Timed out delivering auth handoff to client stdin"));
  }
  if (error) {
    co_return core::fail(ClientLaunchError::process("Failed to deliver auth handoff to client stdin: " + error.message()));
  }
  co_return LaunchResult{};
}

}  // namespace

// The source is left with -1 in both places, so each descriptor has one owner and is closed once.
SessionStdio::SessionStdio(SessionStdio&& other) noexcept
    : mode_(other.mode_), out_fd_(std::exchange(other.out_fd_, -1)), err_fd_(std::exchange(other.err_fd_, -1)) {}

SessionStdio& SessionStdio::operator=(SessionStdio&& other) noexcept {
  if (this != &other) {
    close_all();
    mode_ = other.mode_;
    out_fd_ = std::exchange(other.out_fd_, -1);
    err_fd_ = std::exchange(other.err_fd_, -1);
  }
  return *this;
}

SessionStdio::~SessionStdio() { close_all(); }

// Resetting to -1 makes a repeated call harmless, as when a moved-from or already closed object is
// destroyed.
void SessionStdio::close_all() {
  if (out_fd_ >= 0) ::close(std::exchange(out_fd_, -1));
  if (err_fd_ >= 0) ::close(std::exchange(err_fd_, -1));
}

// A log file gives the owned descriptor, Inherit gives the launcher's own stream, and Null gives
// -1. The caller must not close the result.
int SessionStdio::stdout_fd() const {
  return mode_ == Mode::LogFile ? out_fd_ : mode_ == Mode::Inherit ? STDOUT_FILENO : -1;
}

int SessionStdio::stderr_fd() const {
  return mode_ == Mode::LogFile ? err_fd_ : mode_ == Mode::Inherit ? STDERR_FILENO : -1;
}

SessionStdio open_output_stdio_sync(const fs::path& log_path) {
  (void)core::create_dirs(log_path.parent_path(), 0777);
  // Only the user may read what the client prints.
  const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Without a log file the client still starts, writing to the launcher's own output.
  if (fd < 0) return SessionStdio(SessionStdio::Mode::Inherit, -1, -1);
  // A duplicate shares the file offset with the original, so standard output and standard error
  // append after one another. Opening the path twice would give two offsets, and the streams would
  // overwrite each other.
  const int second = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (second < 0) {
    ::close(fd);
    return SessionStdio(SessionStdio::Mode::Null, -1, -1);
  }
  return SessionStdio(SessionStdio::Mode::LogFile, fd, second);
}

SessionStdio prepare_watched_session_stdio(const fs::path& log_path, const fs::path& crash_dir) {
  const fs::path logs = log_path.parent_path();
  (void)core::create_dirs(logs, 0777);
  (void)core::create_dirs(crash_dir, 0777);
  // Pruning runs before this session's log is created, so the new file is not among the
  // candidates.
  crash_report::prune_entries_by_extension(logs, "log", kKeepSessionLogs, {});
  return open_output_stdio_sync(log_path);
}

void kill_and_reap_child(core::Child& child) {
  if (child.pid() < 0) return;  // already reaped
  // The whole group: a wrapper script that started the game without exec must not leave it behind.
  (void)core::kill_process_group(child.pid(), SIGKILL);
  (void)core::wait_process(child.pid());
  // Leaves an empty child behind, so that a second call stops at the pid check instead of
  // signalling a number the system may have reused.
  child = core::Child();
}

// `config` is taken by value because the coroutine uses it across suspensions; `runtime` is a
// reference and must outlive the task.
runtime::Task<core::Result<SpawnedClientSession, ClientLaunchError>> spawn_watched_client(
    runtime::Runtime& runtime, ClientLaunchConfig config, std::chrono::steady_clock::duration handoff_deadline) {
  const fs::path install_dir = effective_install_dir(config);
  const fs::path executable = patcher::client_binary_path(install_dir);
  if (!core::metadata(executable)) {
    co_return core::fail(ClientLaunchError{ClientLaunchError::Kind::ExecutableNotFound,
                                           core::utf8_lossy(executable.string())});
  }

  SpawnedClientSession session;
  // One id names both files, client-<id>.log and session-<id>.json, so a report can be matched to
  // its log.
  session.session_id = core::uuid_v7();
  session.log_path = config.user_dir / "logs" / ("client-" + session.session_id + ".log");
  session.crash_dir = config.user_dir / "crashes";
  session.crash_out_path = session.crash_dir / ("session-" + session.session_id + ".json");
  session.channel = config.channel;
  const std::vector<std::string> args = build_client_launch_args(config, session.crash_out_path);

  // The two jobs are named before they are awaited: g++ 12 destroys temporaries of a co_await
  // expression twice.
  auto prepare = runtime::spawn_blocking(runtime, [log = session.log_path, crashes = session.crash_dir] {
    return prepare_watched_session_stdio(log, crashes);
  });
  auto probe = runtime::spawn_blocking(runtime, [install_dir] { return get_game_version(install_dir); });
  using namespace asio::experimental::awaitable_operators;
  // Both jobs run at the same time and the results come back in operand order: the stdio first,
  // then the version.
  auto prepared = co_await (std::move(prepare) && std::move(probe));
  SessionStdio stdio = std::move(std::get<0>(prepared));
  session.client_version = std::move(std::get<1>(prepared));

  core::SpawnOptions options;
  options.program = executable;
  options.args = args;
  options.working_dir = install_dir;
  // The same condition makes build_client_launch_args add --auth-handoff-stdin, so the flag and
  // the pipe go together.
  options.stdin_pipe = config.auth_handoff_payload.has_value();
  // These are plain descriptor numbers without ownership, so `stdio` has to stay alive until the
  // spawn has returned.
  options.stdout_fd = stdio.stdout_fd();
  options.stderr_fd = stdio.stderr_fd();
  options.own_process_group = true;
  auto child = core::spawn_process(options);
  stdio = SessionStdio();  // the child holds its own copies of the log handles
  if (!child) co_return core::fail(ClientLaunchError{ClientLaunchError::Kind::SpawnFailed, child.error()});
  session.child = std::move(*child);

  if (config.auth_handoff_payload) {
    auto delivered = co_await deliver_handoff(session.child, *config.auth_handoff_payload, handoff_deadline);
    if (!delivered) {
      // Reaping blocks, hence the worker. Capturing the child by reference works because this
      // coroutine, whose frame holds `session`, stays suspended until the job is done.
      auto reap = runtime::spawn_blocking(runtime, [&child = session.child] { kill_and_reap_child(child); });
      co_await std::move(reap);
      co_return core::fail(std::move(delivered).error());
    }
  }
  co_return std::move(session);
}

bool is_normal_exit(const core::ExitStatus& status) {
  // 129, 130 and 143 are 128 plus SIGHUP (1), SIGINT (2) and SIGTERM (15), the way a shell reports
  // a child ended by a signal. They match the signals accepted below; 139, which is 128 plus
  // SIGSEGV (11), counts as a crash.
  if (status.code) return *status.code == 0 || *status.code == 129 || *status.code == 130 || *status.code == 143;
  if (status.signal) return *status.signal == SIGHUP || *status.signal == SIGINT || *status.signal == SIGTERM;
  return false;
}

// Tries a worker first and falls back to the current thread if that throws, so a failed worker
// does not cost the report. The job gets a copy of `facts`, which leaves the original intact for
// the fallback.
runtime::Task<CrashReport> synthesize_native_crash_async(runtime::Runtime& runtime, NativeExitFacts facts) {
  try {
    auto job = runtime::spawn_blocking(runtime, [facts] { return crash_report::synthesize_native_crash(facts); });
    co_return co_await std::move(job);
  } catch (...) {
  }
  co_return crash_report::synthesize_native_crash(facts);
}

// The order matters: the client must have ended before its report is read, and a report found
// there wins over the exit status, so even an exit with code 0 can yield a crash.
runtime::Task<std::optional<CrashReport>> await_client_session(runtime::Runtime& runtime, SpawnedClientSession session) {
  const pid_t pid = session.child.pid();
  // Starts out as a failure, so an exception from the worker leaves a meaningful error in place.
  core::Result<core::ExitStatus, std::string> status = core::fail("the waiting worker failed");
  try {
    auto wait = runtime::spawn_blocking(runtime, [pid] { return core::wait_process(pid); });
    status = co_await std::move(wait);
  } catch (...) {
  }
  // Exit code and signal stay empty until the status is known to be valid.
  NativeExitFacts facts{std::nullopt, std::nullopt, session.client_version, session.channel, session.log_path,
                        session.crash_dir};
  if (!status) {
    CrashReport report = co_await synthesize_native_crash_async(runtime, facts);
    // Replaces the synthesised message alone; the report's other fields stay as they were built.
    report.message = "Failed while waiting for client process: " + status.error();
    co_return report;
  }

  std::optional<CrashReport> written;
  // An exception while reading the report counts as no report, and the exit status decides.
  try {
    auto consume = runtime::spawn_blocking(runtime, [crash_out = session.crash_out_path, log = session.log_path] {
      return crash_report::consume_crash_report_file(crash_out, log);
    });
    written = co_await std::move(consume);
  } catch (...) {
  }
  if (written) co_return written;
  if (is_normal_exit(*status)) co_return std::nullopt;
  facts.exit_code = status->code;
  facts.signal = status->signal;
  co_return co_await synthesize_native_crash_async(runtime, std::move(facts));
}

}  // namespace launcher
