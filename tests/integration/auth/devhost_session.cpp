/*
 * Starts the talvex-devhost program with pipes as its standard input and output and talks to it in
 * JSON lines. Commands are numbered and written from the calling thread, while a reader thread
 * splits the output into lines and stores them. Waiting calls search that shared store under
 * mutex_ and are woken by each new line. Finishing closes the input, reaps the process and joins
 * the reader; the destructor first kills a process that has not been reaped.
 */
#include "devhost_session.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "stack.hpp"

extern char** environ;

namespace talvex::testing {

DevhostSession::DevhostSession(const std::vector<std::string>& unset_env) {
  int to_child[2];
  int from_child[2];
  // O_CLOEXEC keeps the parent's ends out of the child; adddup2 clears the flag on the two copies
  // it needs. Otherwise the child would hold the write end of its own input and never see it
  // close.
  if (pipe2(to_child, O_CLOEXEC) != 0) return;
  if (pipe2(from_child, O_CLOEXEC) != 0) {
    close(to_child[0]);
    close(to_child[1]);
    return;
  }
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    bool drop = false;
    // The equals sign makes the whole name match: HOME drops HOME=/x but keeps HOMEDRIVE=C:.
    for (const auto& name : unset_env) drop = drop || text.rfind(name + "=", 0) == 0;
    if (!drop) env.push_back(text);
  }
  std::vector<char*> envp;
  for (auto& text : env) envp.push_back(text.data());
  envp.push_back(nullptr);
  const std::string program = (build_dir() / "talvex-devhost").string();
  std::vector<std::string> args = {program, "serve", "--stdio"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its copy of the child's output end, or the reader would never see end
  // of file.
  close(to_child[0]);
  close(from_child[1]);
  if (spawned != 0) {
    close(to_child[1]);
    close(from_child[0]);
    return;
  }
  pid_ = pid;
  in_fd_ = to_child[1];
  out_fd_ = from_child[0];
  reader_ = std::thread([this] { read_lines(); });
}

DevhostSession::~DevhostSession() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    finish();
  }
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) close(out_fd_);
}

void DevhostSession::read_lines() {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(out_fd_, buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      std::string text = pending.substr(0, end);
      pending.erase(0, end + 1);
      auto line = nlohmann::json::parse(text, nullptr, false);
      {
        // Both vectors grow under one lock, so an index means the same line in each; answer_text
        // depends on that.
        std::lock_guard lock(mutex_);
        lines_.push_back(line.is_discarded() ? nlohmann::json{{"unparsable", true}} : std::move(line));
        texts_.push_back(std::move(text));
      }
      changed_.notify_all();
    }
  }
}

int DevhostSession::send(const std::string& command, const nlohmann::json& args) {
  const int id = next_id_++;
  const std::string line = nlohmann::json{{"id", id}, {"cmd", command}, {"args", args}}.dump() + "\n";
  if (in_fd_ >= 0) {
    std::size_t written = 0;
    while (written < line.size()) {
      const ssize_t n = write(in_fd_, line.data() + written, line.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
  }
  return id;
}

nlohmann::json DevhostSession::wait_line(const std::function<bool(const nlohmann::json&)>& match, std::size_t from,
                                         std::chrono::seconds timeout, std::size_t* index) {
  std::unique_lock lock(mutex_);
  nlohmann::json found;
  // The predicate runs with mutex_ held, so match must not call this object's locking methods. On
  // timeout the result is a null value.
  changed_.wait_for(lock, timeout, [&] {
    for (std::size_t i = from; i < lines_.size(); ++i) {
      if (match(lines_[i])) {
        found = lines_[i];
        if (index != nullptr) *index = i;
        return true;
      }
    }
    return false;
  });
  return found;
}

nlohmann::json DevhostSession::answer(int id, std::chrono::seconds timeout) {
  return wait_line([id](const nlohmann::json& line) { return line.contains("id") && line["id"] == id; }, 0, timeout);
}

std::vector<nlohmann::json> DevhostSession::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string DevhostSession::answer_text(int id) const {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].contains("id") && lines_[i]["id"] == id) return texts_[i];
  }
  return {};
}

int DevhostSession::finish() {
  if (in_fd_ >= 0) {
    close(in_fd_);
    in_fd_ = -1;
  }
  if (pid_ <= 0) return -1;
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  if (reader_.joinable()) reader_.join();
  // Death by a signal is reported as 128 plus its number, so SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace talvex::testing
