#include "core/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "core/fs.hpp"
#include "temp_dir.hpp"

namespace core {
namespace {

using core_test::TempDir;

// A file opened for the child's output; closed in the parent once the child has it.
class OutputFile {
 public:
  explicit OutputFile(const fs::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
  ~OutputFile() { close(); }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string read() const { return read_file(path_).value_or(std::string("<unreadable>")); }

 private:
  fs::path path_;
  int fd_ = -1;
};

SpawnOptions shell(const std::string& script, std::vector<std::string> args = {}) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", script, "sh"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  return options;
}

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
  out.close();
  err.close();
  ASSERT_GE(child->stdin_fd(), 0);
  const std::string payload = "{\"code\":\"one-time\"}\n";
  ASSERT_EQ(::write(child->stdin_fd(), payload.data(), payload.size()), static_cast<ssize_t>(payload.size()));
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
  SpawnOptions options = shell("printf '%s|' \"$@\"; pwd; printf %s \"$TALVEX_TEST_VALUE\"",
                               {"a b", "", "it's", "--api", "$HOME"});
  options.working_dir = dir / "work";
  options.stdout_fd = out.fd();
  options.extra_env = {"TALVEX_TEST_VALUE=x=y"};
  const auto status = run(options);
  out.close();
  EXPECT_EQ(status.code, 0);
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
  SpawnOptions options;
  options.program = "sleep";
  options.search_path = true;
  options.args = {"30"};
  auto child = spawn_process(options);
  ASSERT_TRUE(child) << child.error();
  auto running = try_wait_process(child->pid());
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value());
  ASSERT_TRUE(kill_process(child->pid(), SIGKILL));
  auto status = wait_process(child->pid());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_FALSE(status->code);

  auto quick = spawn_process(shell("exit 7"));
  ASSERT_TRUE(quick);
  std::optional<ExitStatus> done;
  for (int i = 0; i < 500 && !done; ++i) {
    auto polled = try_wait_process(quick->pid());
    ASSERT_TRUE(polled) << polled.error();
    done = *polled;
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(done);
  EXPECT_EQ(done->code, 7);
}

TEST(Process, FindOnPath) {
  auto sh = find_on_path("sh");
  ASSERT_TRUE(sh);
  EXPECT_TRUE(is_file(*sh));
  EXPECT_FALSE(find_on_path("talvex-no-such-program"));
}

}  // namespace
}  // namespace core
