#include "core/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "../../support/loopback_listener.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "process_ended.hpp"
#include "temp_dir.hpp"

namespace core {
namespace {

using core_test::eventually_ended;
using core_test::TempDir;

// A file opened for the child's output; closed in the parent once the child has it.
class OutputFile {
 public:
  // Close-on-exec keeps this descriptor itself out of children; they get the file only as the
  // stream it is redirected to. If the open fails, fd_ is -1.
  explicit OutputFile(const fs::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
  ~OutputFile() { close(); }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Resetting to -1 makes a second close, such as the destructor's, harmless; otherwise it could
    // close an unrelated file that has since been given the same number.
    fd_ = -1;
  }
  // Opens the file anew by path, so it works whether or not the descriptor is still open. The
  // marker keeps an unreadable file from passing as empty output.
  std::string read() const { return read_file(path_).value_or(std::string("<unreadable>")); }

 private:
  fs::path path_;
  int fd_ = -1;
};

SpawnOptions shell(const std::string& script, std::vector<std::string> args = {}) {
  SpawnOptions options;
  options.program = "/bin/sh";
  // After -c and the script the shell takes the next word as $0. The extra "sh" fills that place,
  // so args start at $1 and appear in "$@".
  options.args = {"-c", script, "sh"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  return options;
}

// A child that runs until it is killed.
SpawnOptions sleeper() {
  SpawnOptions options;
  options.program = "sleep";
  // The bare name has no folder, so it has to be looked up on PATH.
  options.search_path = true;
  // The limit of 30 seconds also means a child left over by a failed test ends by itself.
  options.args = {"30"};
  return options;
}

// Throws on failure because the ASSERT macros work only in functions returning void; the test
// framework reports the exception as a failed test.
ExitStatus run(const SpawnOptions& options) {
  auto child = spawn_process(options);
  if (!child) throw std::runtime_error(child.error());
  auto status = wait_process(child->pid());
  if (!status) throw std::runtime_error(status.error());
  return *status;
}

TEST(Process, ExitCodeOrSignal) {
  struct Case {
    std::string script;
    // Exactly one of code and signal is set: a process that exits has no signal, and a killed one
    // has no exit code.
    std::optional<int> code;
    std::optional<int> signal;
  };
  const std::vector<Case> cases = {
      {"exit 0", 0, std::nullopt},
      {"exit 3", 3, std::nullopt},
      {"exit 255", 255, std::nullopt},
      {"kill -TERM $$", std::nullopt, SIGTERM},
      {"kill -SEGV $$", std::nullopt, SIGSEGV},
  };
  for (const auto& c : cases) {
    const auto status = run(shell(c.script));
    EXPECT_EQ(status.code, c.code) << c.script;
    EXPECT_EQ(status.signal, c.signal) << c.script;
  }
}

TEST(Process, StdinPipeAndOutputToFiles) {
  TempDir dir;
  OutputFile out(dir / "out");
  OutputFile err(dir / "err");
  SpawnOptions options = shell("cat; echo problem >&2");
  options.stdin_pipe = true;
  options.stdout_fd = out.fd();
  options.stderr_fd = err.fd();
  auto child = spawn_process(options);
  ASSERT_TRUE(child) << child.error();
  // The child has its own copies by now, so the parent's can go without cutting off the output.
  out.close();
  err.close();
  ASSERT_GE(child->stdin_fd(), 0);
  const std::string payload = "{\"code\":\"one-time\"}\n";
  // The payload is far smaller than a pipe's buffer, so a single write takes it whole without
  // waiting for cat to read.
  ASSERT_EQ(::write(child->stdin_fd(), payload.data(), payload.size()), static_cast<ssize_t>(payload.size()));
  // cat ends only when the last write end of the pipe is closed; without this the wait below would
  // never return.
  child->close_stdin();
  EXPECT_EQ(child->stdin_fd(), -1);
  auto status = wait_process(child->pid());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_EQ(out.read(), payload);
  EXPECT_EQ(err.read(), "problem\n");
}

TEST(Process, DefaultsAreTheNullDevice) {
  TempDir dir;
  OutputFile out(dir / "out");
  // stdin: reading gives end of file at once; stderr: writes vanish.
  SpawnOptions options = shell("cat; echo done; echo hidden >&2");
  options.stdout_fd = out.fd();
  const auto status = run(options);
  out.close();
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(out.read(), "done\n");
}

TEST(Process, ArgumentsWorkingFolderAndEnvironment) {
  TempDir dir;
  ASSERT_TRUE(create_dirs(dir / "work"));
  OutputFile out(dir / "out");
  // printf repeats its format for each argument, so every one ends in a bar. The empty argument
  // shows as two bars in a row, and $HOME stays as it is because arguments are not expanded again.
  SpawnOptions options = shell("printf '%s|' \"$@\"; pwd; printf %s \"$TALVEX_TEST_VALUE\"",
                               {"a b", "", "it's", "--api", "$HOME"});
  options.working_dir = dir / "work";
  options.stdout_fd = out.fd();
  // Only the first equals sign separates name and value, so the value is x=y.
  options.extra_env = {"TALVEX_TEST_VALUE=x=y"};
  const auto status = run(options);
  out.close();
  EXPECT_EQ(status.code, 0);
  // Compared in canonical form because pwd can give the resolved path where the temporary folder
  // lies behind a symbolic link.
  EXPECT_EQ(out.read(), "a b||it's|--api|$HOME|" + fs::canonical(dir / "work").string() + "\nx=y");
}

TEST(Process, StartFailuresCarryTheSystemText) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "not-executable", "#!/bin/sh\n", 0644));
  struct Case {
    SpawnOptions options;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({SpawnOptions{.program = dir / "missing"}, "No such file or directory"});
  cases.push_back({SpawnOptions{.program = "talvex-no-such-program", .search_path = true}, "No such file or directory"});
  // The program exists here; the missing working folder alone must make the start fail, and it is
  // reported by the spawn and not as an exit code.
  cases.push_back({SpawnOptions{.program = "/bin/true", .working_dir = dir / "no-folder"}, "No such file or directory"});
  if (::geteuid() != 0) cases.push_back({SpawnOptions{.program = dir / "not-executable"}, "Permission denied"});
  for (const auto& c : cases) {
    auto child = spawn_process(c.options);
    ASSERT_FALSE(child) << c.options.program;
    EXPECT_EQ(child.error(), c.error) << c.options.program;
  }
  auto not_a_child = wait_process(1);
  ASSERT_FALSE(not_a_child);
  EXPECT_EQ(not_a_child.error(), "No child processes");
}

TEST(Process, TryWaitAndKill) {
  auto child = spawn_process(sleeper());
  ASSERT_TRUE(child) << child.error();
  auto running = try_wait_process(child->pid());
  ASSERT_TRUE(running);
  // Two layers: the result says that asking worked, and the empty optional inside says that the
  // child still runs.
  EXPECT_FALSE(running->has_value());
  ASSERT_TRUE(kill_process(child->pid(), SIGKILL));
  auto status = wait_process(child->pid());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_FALSE(status->code);

  auto quick = spawn_process(shell("exit 7"));
  ASSERT_TRUE(quick);
  std::optional<ExitStatus> done;
  // Polls for up to 5 seconds, 500 times 10 ms. It must stop at the first status, because that
  // call collects the child and a further one would find no such child.
  for (int i = 0; i < 500 && !done; ++i) {
    auto polled = try_wait_process(quick->pid());
    ASSERT_TRUE(polled) << polled.error();
    done = *polled;
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(done);
  EXPECT_EQ(done->code, 7);
}

// A listening socket and a TCP connection to it, opened the way libcurl and Asio do: without
// close-on-exec.
struct OpenSockets {
  OpenSockets() {
    const auto listening = test_support::listen_on_loopback(1, 0);
    listener = listening.fd;
    if (listener < 0) return;
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    // The kernel completes the connection from the listener's queue, so connect returns before
    // accept is called and one thread can do both. An early return leaves the remaining
    // descriptors at -1, which ready() reports.
    if (::connect(client, reinterpret_cast<const sockaddr*>(&listening.address), sizeof listening.address) != 0) return;
    accepted = ::accept(listener, nullptr, nullptr);
  }
  ~OpenSockets() {
    for (int fd : {listener, client, accepted}) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool ready() const { return listener >= 0 && client >= 0 && accepted >= 0; }
  int listener = -1, client = -1, accepted = -1;
};

// Each entry in this /proc folder is named after an open descriptor. The names are sorted as text,
// which is enough to compare with 0, 1 and 2.
std::vector<std::string> descriptors_of(pid_t pid) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Process, ChildrenGetOnlyTheStandardStreams) {
  OpenSockets sockets;
  ASSERT_TRUE(sockets.ready());
  TempDir dir;
  OutputFile out(dir / "out");  // redirected onto 1: the original descriptor must not follow
  // With a pipe there are two more descriptors that could leak: the parent's write end and the
  // original of the child's read end.
  for (const bool piped : {false, true}) {
    SpawnOptions options = sleeper();
    options.stdin_pipe = piped;
    options.stdout_fd = out.fd();
    auto child = spawn_process(options);
    ASSERT_TRUE(child) << child.error();
    // The program's loader opens its libraries for a moment after the start; an inherited
    // descriptor would stay for good, so the table settles to 0-2 or the test fails.
    const std::vector<std::string> standard = {"0", "1", "2"};
    std::vector<std::string> seen = descriptors_of(child->pid());
    for (int i = 0; i < 200 && seen != standard; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      seen = descriptors_of(child->pid());
    }
    EXPECT_EQ(seen, standard) << "stdin piped: " << piped;
    ASSERT_TRUE(kill_process(child->pid(), SIGKILL));
    ASSERT_TRUE(wait_process(child->pid()));
  }
}

TEST(Process, BeforeAnExecEveryDescriptorAboveTheStreamsIsMarkedCloseOnExec) {
  OpenSockets sockets;
  ASSERT_TRUE(sockets.ready());
  // Confirms that the flag is off beforehand; otherwise the check after the call would prove
  // nothing.
  for (int fd : {sockets.listener, sockets.client, sockets.accepted}) ASSERT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  const int in_flags = ::fcntl(0, F_GETFD);
  mark_descriptors_close_on_exec();
  for (int fd : {sockets.listener, sockets.client, sockets.accepted}) EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
  EXPECT_EQ(::fcntl(0, F_GETFD), in_flags) << "the standard streams stay as they are";
}

TEST(Process, OwnProcessGroupIsKilledWhole) {
  TempDir dir;
  OutputFile out(dir / "out");
  // A wrapper that starts its program without exec and reports the program's pid.
  SpawnOptions options = shell("sleep 30 & echo $!; wait");
  options.stdout_fd = out.fd();
  // The child leads a new group whose id equals its own pid, so that pid can later address the
  // whole group.
  options.own_process_group = true;
  auto child = spawn_process(options);
  ASSERT_TRUE(child) << child.error();
  out.close();
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  std::string grandchild;
  // The file stays empty until the shell has printed the pid, so it is read again for up to 5
  // seconds.
  for (int i = 0; i < 500 && grandchild.empty(); ++i) {
    grandchild = trim_copy(out.read());
    if (grandchild.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(grandchild.empty());
  const pid_t program = static_cast<pid_t>(std::stol(grandchild));
  // The background program inherits the wrapper's group. This is what lets one group signal reach
  // it, while killing just the wrapper would leave it running.
  EXPECT_EQ(::getpgid(program), child->pid());

  ASSERT_TRUE(kill_process_group(child->pid(), SIGKILL));
  auto status = wait_process(child->pid());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  // The program was the wrapper's child: once killed it is gone, or a zombie left for init.
  EXPECT_TRUE(eventually_ended(program));
}

TEST(Process, WaitForGivesUpAtTheBound) {
  auto child = spawn_process(sleeper());
  ASSERT_TRUE(child) << child.error();
  // The steady clock is not moved by changes to the system time, so the measured wait is reliable.
  const auto start = std::chrono::steady_clock::now();
  auto running = wait_process_for(child->pid(), std::chrono::milliseconds(200));
  ASSERT_TRUE(running) << running.error();
  EXPECT_FALSE(running->has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  ASSERT_TRUE(kill_process(child->pid(), SIGTERM));
  // Giving up at the bound leaves the child uncollected, so the same pid can be waited for again.
  // This wait returns as soon as the child ends and does not use up its 10 seconds.
  auto ended = wait_process_for(child->pid(), std::chrono::seconds(10));
  ASSERT_TRUE(ended) << ended.error();
  ASSERT_TRUE(ended->has_value());
  EXPECT_EQ((*ended)->signal, SIGTERM);
}

TEST(Process, BackgroundReaperCollectsEveryChild) {
  std::vector<pid_t> pids;
  for (int i = 0; i < 3; ++i) {
    auto child = spawn_process(shell("exit " + std::to_string(i)));
    ASSERT_TRUE(child) << child.error();
    pids.push_back(child->pid());
    // The reaper is given just the pid; the child object ends with this pass of the loop.
    reap_in_background(child->pid());
  }
  // Once reaped, a pid is no longer this process's child.
  for (pid_t pid : pids) {
    bool reaped = false;
    for (int i = 0; i < 500 && !reaped; ++i) {
      reaped = ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD;
      if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(reaped) << pid;
  }
}

// Without a pidfd to watch, the child is still reaped in the background, and handing it over
// does not wait for it to end.
TEST(Process, BackgroundReaperWithoutPidfdNeverWaitsInline) {
  auto child = spawn_process(shell("sleep 1"));
  ASSERT_TRUE(child) << child.error();
  const auto handed = std::chrono::steady_clock::now();
  detail::reap_in_background_without_pidfd(child->pid());
  EXPECT_LT(std::chrono::steady_clock::now() - handed, std::chrono::milliseconds(500));
  bool reaped = false;
  for (int i = 0; i < 1000 && !reaped; ++i) {
    reaped = ::waitpid(child->pid(), nullptr, WNOHANG) < 0 && errno == ECHILD;
    if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(reaped);
}

TEST(Process, FindOnPath) {
  auto sh = find_on_path("sh");
  ASSERT_TRUE(sh);
  EXPECT_TRUE(fs::is_regular_file(*sh));
  EXPECT_FALSE(find_on_path("talvex-no-such-program"));
}

}  // namespace
}  // namespace core
