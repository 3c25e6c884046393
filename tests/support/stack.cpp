#include "stack.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

extern char** environ;

namespace talvex::testing {
namespace {

// A variable that is set but empty counts as unset.
std::filesystem::path from_env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

std::filesystem::path make_temp_dir() {
  // mkdtemp overwrites the X characters in place, so the pattern has to be a writable string and
  // afterwards holds the real name. An empty path reports failure.
  std::string pattern = (std::filesystem::temp_directory_path() / "talvex-stack-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// Follows the shell's convention: exit code 3 stays 3, and a child ended by SIGKILL, signal 9,
// gives 137.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

// Looks the program up on PATH and blocks until it ends. Standard error is not captured: it goes
// wherever this process's own goes. If the child cannot be started, the result is returned as it
// was constructed.
CommandResult run_command(const std::vector<std::string>& argv, const std::string& stdin_text) {
  CommandResult result;
  int out_pipe[2];
  int in_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child; only the dup2 copies on 0 and 1
  // survive. Otherwise the child would hold the write end of its own input and never see it end.
  if (argv.empty() || pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (pipe2(in_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its copies of the child's ends. With out_pipe[1] still open here, the
  // read loop below would never reach end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (spawned != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    return result;
  }
  // Feed standard input from another thread so a child that writes a lot cannot deadlock us.
  // SIGPIPE is blocked there: a child that exits without reading must not end the test.
  std::thread feeder([fd = in_pipe[1], &stdin_text] {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    std::size_t written = 0;
    while (written < stdin_text.size()) {
      const ssize_t n = write(fd, stdin_text.data() + written, stdin_text.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    // Closing is what tells the child that its input is complete, so it also happens after a
    // failed write or with empty text.
    close(fd);
  });
  char buffer[4096];
  // End of file comes only when the last holder of the write end closes it, which includes
  // background processes that inherited the child's standard output.
  for (;;) {
    const ssize_t n = read(out_pipe[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  close(out_pipe[0]);
  // The thread reads stdin_text by reference, so it has to finish before this function returns.
  feeder.join();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = decode_status(status);
  return result;
}

std::filesystem::path source_dir() { return from_env_or("TALVEX_SOURCE_DIR", TALVEX_TEST_SOURCE_DIR); }
std::filesystem::path build_dir() { return from_env_or("TALVEX_BUILD_DIR", TALVEX_TEST_BUILD_DIR); }

std::unique_ptr<LocalStack> LocalStack::start(std::string& error,
                                              const std::vector<std::string>& extra_args) {
  const auto dir = make_temp_dir();
  if (dir.empty()) {
    error = "cannot create a temporary folder for the stack";
    return nullptr;
  }
  // --owner-pid: the stack stops by itself should this process die before its clean-up.
  std::vector<std::string> argv = {(source_dir() / "dev" / "stack").string(),
                                   "up",
                                   "--dir",
                                   dir.string(),
                                   "--build-dir",
                                   build_dir().string(),
                                   "--owner-pid",
                                   std::to_string(getpid())};
  // Extra arguments come last, after the folder, build directory and owner options.
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  const auto up = run_command(argv);
  if (up.status != 0) {
    error = "dev/stack up failed with status " + std::to_string(up.status) + " (see its output above)";
    return nullptr;
  }
  std::ifstream file(dir / "stack.json");
  // Parsing without exceptions turns a missing or damaged file into a value that is not an object,
  // which the next check reports.
  auto info = nlohmann::json::parse(file, nullptr, false);
  if (!info.is_object()) {
    error = "dev/stack up wrote no readable stack.json in " + dir.string();
    return nullptr;
  }
  return std::unique_ptr<LocalStack>(new LocalStack(dir, std::move(info)));
}

LocalStack::LocalStack(std::filesystem::path dir, nlohmann::json info)
    : dir_(std::move(dir)), info_(std::move(info)) {}

// When stopping fails the folder stays, because a later "down" needs it to find the stack. The
// error_code overload keeps a failed removal from throwing out of the destructor.
LocalStack::~LocalStack() {
  if (stop()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

// Repeated calls after a success do nothing and return true. A failed "down" leaves running_ set,
// so the next call tries again.
bool LocalStack::stop() {
  if (!running_) return true;
  const auto down = run_command({(source_dir() / "dev" / "stack").string(), "down", "--dir", dir_.string()});
  running_ = down.status != 0;
  return !running_;
}

// A missing key and a value that is not a string both give an empty string.
std::string LocalStack::url(std::string_view key) const {
  const auto it = info_.find(std::string(key));
  return it != info_.end() && it->is_string() ? it->get<std::string>() : std::string();
}

nlohmann::json LocalStack::control(std::string_view service, std::string_view path,
                                   const nlohmann::json& body) const {
  const std::string target =
      info_["control"].value(std::string(service), std::string()) + "/" + std::string(path);
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "10", target};
  if (const std::string ca = url("caFile"); !ca.empty()) argv.insert(argv.end(), {"--cacert", ca});
  if (!body.is_null()) {
    argv.insert(argv.end(), {"-X", "POST", "-H", "content-type: application/json", "--data-binary", "@-"});
  }
  const auto answer = run_command(argv, body.is_null() ? std::string() : body.dump());
  if (answer.status != 0) return nullptr;
  return nlohmann::json::parse(answer.output, nullptr, false);
}

bool LocalStack::set_cdn_running(bool running) const {
  const auto done = run_command(
      {(source_dir() / "dev" / "stack").string(), "cdn", running ? "start" : "stop", "--dir", dir_.string()});
  return done.status == 0;
}

nlohmann::json LocalStack::sign_in(const std::string& authorization_url, const std::string& account,
                                   bool follow_redirect) const {
  // Node keeps a certificate store of its own: it is given the stack's authority directly.
  std::vector<std::string> argv = {"env", "NODE_EXTRA_CA_CERTS=" + url("caFile"), "node", url("loginDriver"),
                                   authorization_url, account};
  if (!follow_redirect) argv.emplace_back("--no-follow");
  const auto result = run_command(argv);
  auto report = nlohmann::json::parse(result.output, nullptr, false);
  if (!report.is_object()) return {{"ok", false}, {"error", "login driver printed no report"}};
  return report;
}

const std::vector<TlsFault>& tls_faults() {
  static const std::vector<TlsFault> faults = {
      {"untrusted", "SSL certificate problem: unable to get local issuer certificate"},
      {"wrongHost", "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
      {"expired", "SSL certificate problem: certificate has expired"},
      {"tls10", "tlsv1 alert protocol version"},
  };
  return faults;
}

LocalStack& shared_stack() {
  // Started on the first call and reused afterwards; its destructor stops the stack at normal
  // process exit. A failed start aborts the whole test program, so callers always get a valid
  // reference.
  static std::unique_ptr<LocalStack> stack = [] {
    std::string error;
    auto started = LocalStack::start(error);
    if (!started) {
      std::cerr << "shared_stack: " << error << std::endl;
      std::abort();
    }
    return started;
  }();
  return *stack;
}

}  // namespace talvex::testing
