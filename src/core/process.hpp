// Child processes on posix_spawn: start, wait, kill. Errors carry the operating system's text.
//
// A child gets descriptors 0-2 and nothing else: libcurl and Asio open sockets without
// close-on-exec, so every other descriptor is closed in the child before the program starts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace core {

struct SpawnOptions {
  std::filesystem::path program;          // run as given (no PATH search unless search_path)
  std::vector<std::string> args;          // arguments after argv[0]
  std::optional<std::filesystem::path> working_dir;
  bool stdin_pipe = false;                // false: the null device
  int stdout_fd = -1;                     // -1: the null device
  int stderr_fd = -1;                     // -1: the null device
  bool search_path = false;               // look the program up on PATH
  std::vector<std::string> extra_env;     // "NAME=value" entries added to the environment
  // Starts the child as the leader of a new process group (its id is the child's pid): the
  // terminal's Ctrl-C and hang-up do not reach it, and kill_process_group ends what it started.
  bool own_process_group = false;
};

class Child {
 public:
  Child() = default;
  Child(pid_t pid, int stdin_fd) : pid_(pid), stdin_fd_(stdin_fd) {}
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // closes the stdin pipe; does not kill or wait

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return stdin_fd_; }  // -1 when not piped or closed
  void close_stdin();

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
};

struct ExitStatus {
  std::optional<int> code;    // set when the process exited
  std::optional<int> signal;  // set when a signal ended it
};

Result<Child, std::string> spawn_process(const SpawnOptions& options);
// Blocks until the child ends (call it on the blocking pool).
Result<ExitStatus, std::string> wait_process(pid_t pid);
// Non-blocking: nullopt while the child still runs.
Result<std::optional<ExitStatus>, std::string> try_wait_process(pid_t pid);
// Waits at most `timeout`; nullopt when the child still runs then.
Result<std::optional<ExitStatus>, std::string> wait_process_for(pid_t pid, std::chrono::milliseconds timeout);
Status kill_process(pid_t pid, int signal);
// Signals every process of the group led by `leader` (a child started with own_process_group).
Status kill_process_group(pid_t leader, int signal);

// A short-lived program's exit and output.
struct ProgramRun {
  ExitStatus status;
  std::string output;  // the last `max_output` bytes of what it wrote
};
// Runs the program in its own process group with its standard output (and its standard error when
// `with_stderr`) into a pipe, waiting at most `timeout`. A run that outlives the bound, or whose
// output stays open (through a background child, say), is killed with its group and reaped; it
// fails with "did not finish within N ms". The options' own stream and group settings are replaced.
Result<ProgramRun, std::string> run_for_output(SpawnOptions options, std::chrono::milliseconds timeout,
                                               std::size_t max_output, bool with_stderr = false);

// Hands a child to the one background reaper, which collects its exit whenever it comes (for
// children nobody waits for, such as an opener that may live as long as the browser it starts),
// then tells `on_exit` on the reaper's thread; an exception it throws is dropped. The caller
// never waits.
void reap_in_background(pid_t pid, std::function<void(const ExitStatus&)> on_exit = {});
namespace detail {
// What reap_in_background does on a kernel without pidfd_open: the reaper looks at the child from
// time to time; the caller never waits.
void reap_in_background_without_pidfd(pid_t pid);
}  // namespace detail

// Marks every descriptor from 3 up close-on-exec, so that an exec of this process passes on only
// the standard streams.
void mark_descriptors_close_on_exec();

// Finds an executable on PATH.
std::optional<std::filesystem::path> find_on_path(const std::string& name);

}  // namespace core
