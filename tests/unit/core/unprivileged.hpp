// Runs a piece of a test as an unprivileged user. Root ignores file modes, so a read-only file or
// folder would prove nothing while the tests run as root.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

namespace test_support {

// Runs fn in a child process and answers fn's text, or why it could not run.
inline std::string run_in_child(const std::function<std::string()>& fn) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    const std::string text = fn();
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return text;
}

// Runs fn in a child process as nobody when this process is root (else in this process) and
// answers fn's text, or why it could not run. `owned_tree`, when given, is handed to nobody first.
inline std::string run_unprivileged(const std::function<std::string()>& fn,
                                    const std::filesystem::path& owned_tree = {}) {
  if (::geteuid() != 0) return fn();
  if (!owned_tree.empty()) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(owned_tree)) {
      (void)!::lchown(entry.path().c_str(), 65534, 65534);
    }
    (void)!::chown(owned_tree.c_str(), 65534, 65534);
  }
  return run_in_child([&] { return (::setgid(65534) == 0 && ::setuid(65534) == 0) ? fn() : "setuid failed"; });
}

}  // namespace test_support
