#include "devhost_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace launch_test {
namespace {

// The '=' test keeps "HOME" from matching an entry such as "HOMEPAGE=x". entry[n] is read only
// after n characters matched, so it is at worst the terminating zero.
bool has_name(const char* entry, const char* name) {
  const std::size_t n = std::strlen(name);
  return std::strncmp(entry, name, n) == 0 && entry[n] == '=';
}

}  // namespace

DevhostProcess::DevhostProcess(const std::filesystem::path& devhost, const std::filesystem::path& home,
                               const std::map<std::string, std::string>& env) {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    bool dropped = false;
    for (const char* name : {"HOME", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY",
                             "TALVEX_FAKE_CLIENT_MODE", "TALVEX_FAKE_CLIENT_VERSION"}) {
      dropped = dropped || has_name(*e, name);
    }
    for (const auto& [name, value] : env) dropped = dropped || has_name(*e, name.c_str());
    if (!dropped) entries.emplace_back(*e);
  }
  entries.push_back("HOME=" + home.string());
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int in_pipe[2];
  int out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return;
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  const std::string program = devhost.string();
  // The macOS profile: the tests check the folders the client contract names.
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("--platform"),
                             const_cast<char*>("macos"), const_cast<char*>("serve"), const_cast<char*>("--stdio"),
                             nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    return;
  }
  pid_ = pid;
  in_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];
}

DevhostProcess::~DevhostProcess() {
  // Still set unless finish() has reaped the child, so a test that stops early leaves no process
  // behind.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (in_fd_ >= 0) ::close(in_fd_);
  if (out_fd_ >= 0) ::close(out_fd_);
}

// Returns the id even if the write failed; waiting for that answer then ends without a value.
int DevhostProcess::send(const std::string& cmd, const json& args) {
  const int id = next_id_++;
  const std::string line = json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
  std::size_t done = 0;
  while (in_fd_ >= 0 && done < line.size()) {
    const ssize_t n = ::write(in_fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return id;
}

// Returns a complete line that is already buffered even after the deadline. Part of a line stays
// in buffer_ for the next call. Text that is not JSON gives a discarded value, not an exception,
// and still counts as a line.
bool DevhostProcess::read_line(std::chrono::steady_clock::time_point deadline, json& out) {
  for (;;) {
    const auto newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      out = json::parse(buffer_.substr(0, newline), nullptr, false);
      buffer_.erase(0, newline + 1);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_fd_ < 0) return false;
    pollfd p{out_fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which decides whether to
    // go on.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

bool DevhostProcess::read_more(std::chrono::steady_clock::time_point deadline) {
  json line;
  if (!read_line(deadline, line)) return false;
  if (line.is_object() && line.contains("id") && line["id"].is_number_integer()) {
    // Copied before the move below empties `line`.
    answers_[line["id"].get<int>()] = line;
  }
  lines_.push_back(std::move(line));
  return true;
}

// Lines that do not match are passed over for good: after a wait for the third line, a later wait
// for the first one fails. The deadline is fixed once, so unrelated output does not extend it.
std::optional<json> DevhostProcess::wait_for(const std::function<bool(const json&)>& match,
                                             std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (; cursor_ < lines_.size(); ++cursor_) {
      if (match(lines_[cursor_])) return lines_[cursor_++];
    }
    if (!read_more(deadline)) return std::nullopt;
  }
}

// Answers are not used up, so they can be asked for in any order and more than once.
std::optional<json> DevhostProcess::answer(int id, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto it = answers_.find(id); it != answers_.end()) return it->second;
    if (!read_more(deadline)) return std::nullopt;
  }
}

std::optional<json> DevhostProcess::event(const std::string& name, std::chrono::milliseconds timeout) {
  return wait_for([&name](const json& line) { return line.contains("event") && line["event"] == name; }, timeout);
}

// `from` is an index into all lines, not a count of window lines, and only output already read is
// seen. A line with window "a" and kind "b" gives "a b".
std::vector<std::string> DevhostProcess::window_lines(std::size_t from) const {
  std::vector<std::string> out;
  for (std::size_t i = from; i < lines_.size(); ++i) {
    const json& line = lines_[i];
    if (!line.contains("window")) continue;
    std::string text = line["window"].get<std::string>();
    if (line.contains("kind")) text += " " + line["kind"].get<std::string>();
    out.push_back(text);
  }
  return out;
}

// Closing the input tells the child to end. Its output is then read to the end before waitpid,
// since a child blocked on a full pipe would not exit. The 20 s start anew with each line. An end
// by signal is reported as in a shell, 137 for SIGKILL, and a second call returns -1.
int DevhostProcess::finish() {
  if (in_fd_ >= 0) {
    ::close(in_fd_);
    in_fd_ = -1;
  }
  while (read_more(std::chrono::steady_clock::now() + std::chrono::seconds(20))) {
  }
  int status = 0;
  if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace launch_test
