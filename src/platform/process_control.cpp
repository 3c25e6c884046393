#include "platform/process_control.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/fs.hpp"
#include "core/process.hpp"

namespace platform {

ProcessControl::ProcessControl(std::filesystem::path executable, std::vector<std::string> args)
    : executable_(std::move(executable)), args_(std::move(args)) {}

core::Status ProcessControl::restart() {
  if (before_restart_) before_restart_();
  std::vector<char*> argv;
  std::string program = executable_.string();
  argv.push_back(program.data());
  for (auto& arg : args_) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  // Sockets of libcurl and Asio are not close-on-exec; the new image must not inherit them.
  core::mark_descriptors_close_on_exec();
  ::execv(program.c_str(), argv.data());
  return core::fail("cannot restart " + program + ": " + core::os_error_text(errno));
}

void ProcessControl::exit(int code) {
  std::fflush(nullptr);
  // Work in progress ends with the process; nothing waits for runtime threads or child processes.
  ::_exit(code);
}

void reap_inherited_children() {
  const pid_t self = ::getpid();
  auto entries = core::list_dir("/proc");
  if (!entries) return;
  for (const auto& entry : *entries) {
    if (entry.name.empty() || entry.name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = core::read_file("/proc/" + entry.name + "/stat");
    if (!stat) continue;
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses, so read after the last ')'.
    const auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat->c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != self) continue;
    const pid_t child = static_cast<pid_t>(std::stol(entry.name));
    core::reap_in_background(child);
  }
}

}  // namespace platform
