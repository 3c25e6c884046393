#include "core/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace core {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

ExitStatus decode_status(int status) {
  ExitStatus out;
  if (WIFEXITED(status)) out.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
}

}  // namespace

Child::Child(Child&& other) noexcept : pid_(other.pid_), stdin_fd_(other.stdin_fd_) {
  other.pid_ = -1;
  other.stdin_fd_ = -1;
}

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

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal dispositions and an empty mask, whatever the parent uses.
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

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
  const int rc = options.search_path
                     ? posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data())
                     : posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (options.stdin_pipe) ::close(in_pipe[0]);
  if (rc != 0) {
    if (options.stdin_pipe) ::close(in_pipe[1]);
    return fail(errno_text(rc));
  }
  return Child(pid, options.stdin_pipe ? in_pipe[1] : -1);
}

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

Status kill_process(pid_t pid, int signal) {
  if (::kill(pid, signal) != 0) return fail(errno_text(errno));
  return {};
}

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
