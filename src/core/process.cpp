#include "core/process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

extern char** environ;

namespace core {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Splits a raw wait status: on Linux 0x0300 gives code 3, and 9 gives signal 9 with no code.
ExitStatus decode_status(int status) {
  ExitStatus out;
  if (WIFEXITED(status)) out.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
}

// Gives -1 when the kernel refuses or lacks pidfds, so both callers keep a way to wait without
// one.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

constexpr int kPolledReapMs = 200;

// Reaps the child if it has ended: none while it runs; an error when it is not ours any more.
std::optional<Result<ExitStatus, std::string>> reap_if_ended(pid_t pid) {
  for (;;) {
    int status = 0;
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid) return Result<ExitStatus, std::string>(decode_status(status));
    if (reaped == 0) return std::nullopt;
    if (errno != EINTR) return Result<ExitStatus, std::string>(fail(errno_text(errno)));
  }
}

// One thread polls a descriptor per adopted child (it becomes readable when the child ends) and
// an event descriptor that announces new children. A child it has no descriptor for (a kernel
// without pidfd_open) is looked at without waiting every kPolledReapMs instead. It lives as long
// as the process.
class BackgroundReaper {
 public:
  static BackgroundReaper& instance() {
    static BackgroundReaper* reaper = new BackgroundReaper();  // never destroyed: its thread runs on
    return *reaper;
  }

  using OnExit = std::function<void(const ExitStatus&)>;

  // `watch`: watch the child through a pidfd when the kernel has one.
  void adopt(pid_t pid, OnExit on_exit, bool watch = true) {
    if (wake_fd_ < 0) {
      // No reaper thread: a thread of the child's own waits for it, never the caller.
      std::thread([pid, on_exit = std::move(on_exit)] { report(wait_process(pid), on_exit); }).detach();
      return;
    }
    const int fd = watch ? open_pidfd(pid) : -1;
    {
      std::lock_guard lock(mutex_);
      pending_.push_back({pid, fd, std::move(on_exit)});
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

 private:
  BackgroundReaper() : wake_fd_(::eventfd(0, EFD_CLOEXEC)) {
    if (wake_fd_ >= 0) std::thread([this] { run(); }).detach();
  }

  struct Watched {
    pid_t pid;
    int fd;  // negative: looked at from time to time
    OnExit on_exit;
  };

  static void report(const Result<ExitStatus, std::string>& status, const OnExit& on_exit) {
    if (!status || !on_exit) return;
    try {
      on_exit(*status);
    } catch (...) {  // the reaper's thread must go on
    }
  }

  void run() {
    std::vector<Watched> watched;
    std::vector<pollfd> fds;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        std::move(pending_.begin(), pending_.end(), std::back_inserter(watched));
        pending_.clear();
      }
      fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
      bool polled = false;  // some child has no descriptor
      for (const auto& child : watched) {
        fds.push_back(pollfd{child.fd, POLLIN, 0});  // a negative descriptor is skipped
        polled = polled || child.fd < 0;
      }
      if (::poll(fds.data(), fds.size(), polled ? kPolledReapMs : -1) < 0) continue;
      if (fds[0].revents != 0) {
        std::uint64_t count = 0;
        (void)!::read(wake_fd_, &count, sizeof count);
      }
      for (std::size_t i = watched.size(); i-- > 0;) {
        Watched& child = watched[i];
        if (child.fd >= 0) {
          if (fds[i + 1].revents == 0) continue;
          report(wait_process(child.pid), child.on_exit);
          ::close(child.fd);
        } else {
          const auto ended = reap_if_ended(child.pid);
          if (!ended) continue;
          report(*ended, child.on_exit);
        }
        watched.erase(watched.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }

  const int wake_fd_;
  std::mutex mutex_;
  std::vector<Watched> pending_;
};

}  // namespace

Child::Child(Child&& other) noexcept : pid_(other.pid_), stdin_fd_(other.stdin_fd_) {
  other.pid_ = -1;
  other.stdin_fd_ = -1;
}

// The old pipe is closed first, which would otherwise leak; the old child is neither killed nor
// waited for, and its pid is forgotten here.
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    close_stdin();
    pid_ = other.pid_;
    stdin_fd_ = other.stdin_fd_;
    other.pid_ = -1;
    other.stdin_fd_ = -1;
  }
  return *this;
}

Child::~Child() { close_stdin(); }

void Child::close_stdin() {
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
}

Result<Child, std::string> spawn_process(const SpawnOptions& options) {
  // A PATH search passes over folders it cannot look into, as a shell does: a program that is in
  // none of the others is missing, not "Permission denied" (what posix_spawnp would report).
  std::filesystem::path executable = options.program;
  if (options.search_path) {
    auto found = find_on_path(options.program.string());
    if (!found) return fail(errno_text(ENOENT));
    executable = std::move(*found);
  }
  int in_pipe[2] = {-1, -1};
  if (options.stdin_pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0) return fail(errno_text(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const char* null_device = "/dev/null";
  if (options.stdin_pipe) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, null_device, O_RDONLY, 0);
  }
  auto redirect = [&](int fd, int target) {
    if (fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, fd, target);
    } else {
      posix_spawn_file_actions_addopen(&actions, target, null_device, O_WRONLY, 0);
    }
  };
  redirect(options.stdout_fd, 1);
  redirect(options.stderr_fd, 2);
  const std::string cwd = options.working_dir ? options.working_dir->string() : std::string();
  if (options.working_dir) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // After the redirections: the originals of what went onto 0-2 are closed with the rest.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal dispositions and an empty mask, whatever the parent uses.
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.own_process_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  const std::string program = options.program.string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> envp;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) envp.push_back(*e);
  for (const auto& e : options.extra_env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, executable.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (options.stdin_pipe) ::close(in_pipe[0]);
  if (rc != 0) {
    if (options.stdin_pipe) ::close(in_pipe[1]);
    return fail(errno_text(rc));
  }
  return Child(pid, options.stdin_pipe ? in_pipe[1] : -1);
}

// The pid must name one child, as the result is compared with it; a child already collected gives
// an error.
Result<ExitStatus, std::string> wait_process(pid_t pid) {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return decode_status(status);
    if (r < 0 && errno == EINTR) continue;
    return fail(errno_text(errno));
  }
}

Result<std::optional<ExitStatus>, std::string> try_wait_process(pid_t pid) {
  int status = 0;
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == 0) return std::optional<ExitStatus>();
  if (r < 0) return fail(errno_text(errno));
  return std::optional<ExitStatus>(decode_status(status));
}

Result<std::optional<ExitStatus>, std::string> wait_process_for(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const int pidfd = open_pidfd(pid);
  for (;;) {
    auto done = try_wait_process(pid);
    // Stops on an error or a collected status. Checking before the deadline lets a zero timeout
    // still report a child that has ended.
    if (!done || *done) {
      if (pidfd >= 0) ::close(pidfd);
      return done;
    }
    // Rounded up: 0.4 ms left becomes a 1 ms wait, where truncation would give 0 and end the wait
    // early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (pidfd >= 0) {
      // The descriptor becomes readable when the child ends.
      pollfd watch{pidfd, POLLIN, 0};
      (void)::poll(&watch, 1, static_cast<int>(left.count()));
    } else {
      // Without a pidfd the child is checked about every 10 ms.
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return std::optional<ExitStatus>();
}

Status kill_process(pid_t pid, int signal) {
  if (::kill(pid, signal) != 0) return fail(errno_text(errno));
  return {};
}

Status kill_process_group(pid_t leader, int signal) {
  // Negating 0 would signal the caller's own group, and -1, the pid of an empty Child, would turn
  // into process 1.
  if (leader <= 0) return fail(errno_text(ESRCH));
  return kill_process(-leader, signal);
}

Result<ProgramRun, std::string> run_for_output(SpawnOptions options, std::chrono::milliseconds timeout,
                                               std::size_t max_output, bool with_stderr) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      deadline - std::chrono::steady_clock::now()));
  };
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(errno_text(errno));
  options.stdout_fd = out[1];
  options.stderr_fd = with_stderr ? out[1] : -1;
  options.own_process_group = true;
  auto child = spawn_process(options);
  ::close(out[1]);
  if (!child) {
    ::close(out[0]);
    return fail(child.error());
  }
  std::string output;
  bool ended = false;
  char buf[4096];
  while (!ended && left().count() > 0) {
    pollfd readable{out[0], POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(left().count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<std::size_t>(n));
      if (output.size() > max_output) output.erase(0, output.size() - max_output);
    } else if (n == 0 || errno != EINTR) {
      ended = true;
    }
  }
  ::close(out[0]);
  auto status = wait_process_for(child->pid(), left());
  const bool exited = status && status->has_value();
  if (!exited || !ended) {
    // Still running, or something of its group still holds the output open.
    (void)kill_process_group(child->pid(), SIGKILL);
    if (!exited) (void)wait_process(child->pid());
    return fail("did not finish within " + std::to_string(timeout.count()) + " ms");
  }
  return ProgramRun{**status, std::move(output)};
}

void reap_in_background(pid_t pid, std::function<void(const ExitStatus&)> on_exit) {
  BackgroundReaper::instance().adopt(pid, std::move(on_exit));
}

namespace detail {
void reap_in_background_without_pidfd(pid_t pid) { BackgroundReaper::instance().adopt(pid, {}, false); }
}  // namespace detail

void mark_descriptors_close_on_exec() { (void)::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC); }

// A name with a slash is returned unchecked. Otherwise the first executable match wins and empty
// entries are skipped: "/a::/b" tries /a, then /b.
std::optional<std::filesystem::path> find_on_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return std::filesystem::path(name);
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (true) {
    const auto colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    if (!dir.empty()) {
      std::filesystem::path candidate = std::filesystem::path(dir) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace core
