/*
 * Keeps one primary instance per directory with a file lock and passes later launches to it over a
 * Unix socket. Whoever gets the lock listens on its own thread; the others send their arguments
 * and working directory as one JSON line and wait for "ok". If the directory, the lock file or the
 * hand-over fails, the role is Alone. The request callback runs on the listener thread, so it must
 * not destroy the instance, whose destructor joins that thread.
 */
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "core/fs.hpp"
#include "core/json.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kIoTimeoutMs = 2000;

bool make_address(const fs::path& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const auto& text = path.native();
  // The terminating NUL must fit too: with Linux's 108-byte sun_path, 107 characters is the
  // longest path accepted.
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// Writes all of `data`, waiting at most kIoTimeoutMs for the peer each time.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, kIoTimeoutMs) <= 0) return false;
    // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the
    // process.
    const auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads up to the first newline (or the end), bounded in time and size.
std::string read_line(int fd, std::size_t limit = 1 << 20) {
  std::string line;
  char buffer[4096];
  // The limit is tested between reads, so the text can exceed it by up to 4095 bytes.
  while (line.size() < limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kIoTimeoutMs) <= 0) break;
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
    if (auto nl = line.find('\n'); nl != std::string::npos) {
      // Bytes after the newline are dropped, as a connection carries one line each way.
      line.resize(nl);
      return line;
    }
  }
  return line;
}

// Hands the request to the running instance and waits for its acknowledgement.
bool hand_over(const fs::path& socket_path, const LaunchRequest& request, std::chrono::milliseconds reach_timeout) {
  sockaddr_un address;
  if (!make_address(socket_path, address)) return false;
  // Bounds only the connecting phase. One try is made even with a zero timeout; 200 ms allows
  // about five, 50 ms apart.
  const auto deadline = std::chrono::steady_clock::now() + reach_timeout;
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      core::Json message = {{"args", request.args}, {"cwd", request.working_dir}};
      // "ok" confirms that the request was received, not that it was acted on: the listener
      // answers before it runs the callback.
      const bool ok = send_all(fd, core::to_json_compact(message) + "\n") && read_line(fd) == "ok";
      ::close(fd);
      return ok;
    }
    ::close(fd);
    // The instance may hold the lock but not listen yet; give it a moment.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace

std::unique_ptr<SingleInstance> SingleInstance::acquire(const fs::path& dir, const LaunchRequest& self,
                                                        std::function<void(LaunchRequest)> on_request,
                                                        std::chrono::milliseconds reach_timeout) {
  if (!core::create_dirs(dir, 0700)) return std::unique_ptr<SingleInstance>(new SingleInstance(Role::Alone));
  const auto lock_path = dir / "instance.lock";
  const auto socket_path = dir / "instance.sock";
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return std::unique_ptr<SingleInstance>(new SingleInstance(Role::Alone));

  // The kernel drops this lock when the holder dies, even in a crash, so the lock file can stay on
  // disk without blocking later starts.
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd);
    return std::unique_ptr<SingleInstance>(new SingleInstance(hand_over(socket_path, self, reach_timeout) ? Role::Secondary : Role::Alone));
  }

  std::unique_ptr<SingleInstance> instance(new SingleInstance(Role::Primary));
  instance->lock_fd_ = lock_fd;
  instance->socket_path_ = socket_path;
  instance->on_request_ = std::move(on_request);
  sockaddr_un address;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Holding the lock means no live instance listens there: a socket file left behind is stale.
  ::unlink(socket_path.c_str());
  // The unlink has to come first, because bind fails with EADDRINUSE when the path exists.
  if (fd < 0 || !make_address(socket_path, address) ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
    if (fd >= 0) ::close(fd);
    return instance;  // still the one instance; later starts just cannot reach it
  }
  instance->listen_fd_ = fd;
  // Started last, since the thread reads the descriptor and callback without locking. The raw
  // pointer stays valid because the destructor joins the thread.
  instance->listener_ = std::thread([raw = instance.get()] { raw->listen_loop(); });
  return instance;
}

void SingleInstance::listen_loop() {
  for (;;) {
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the socket was shut down
    }
    // Clients are served one at a time, so a silent one delays the rest until the read times out.
    const auto line = read_line(client);
    LaunchRequest request;
    // A line that is not a JSON object leaves the request empty; it is still acknowledged and
    // delivered.
    if (auto message = core::parse_json(line); message && message->is_object()) {
      if (auto args = message->find("args"); args != message->end() && args->is_array()) {
        for (const auto& arg : *args) {
          if (arg.is_string()) request.args.push_back(arg.get<std::string>());
        }
      }
      request.working_dir = core::json_string_or(*message, "cwd");
    }
    // Sent before the callback so that the second process can finish without waiting for it.
    send_all(client, "ok\n");
    ::close(client);
    if (on_request_) on_request_(std::move(request));
  }
}

SingleInstance::~SingleInstance() {
  // Shutdown wakes the blocked accept4, which then fails and ends the loop. Closing waits until
  // after the join, so the thread never uses a reused descriptor number.
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (listener_.joinable()) listener_.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  // Released last: once the lock is free, another process may bind its own socket at this path,
  // and a later unlink would remove it.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

fs::path instance_dir(const std::string& app_id, const fs::path& fallback) {
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  // The app id is appended only to the runtime directory; the fallback is returned unchanged.
  if (runtime_dir && *runtime_dir && core::is_dir(runtime_dir)) return fs::path(runtime_dir) / app_id;
  return fallback;
}

LaunchRequest current_launch_request() {
  LaunchRequest request;
  if (auto cmdline = core::read_file("/proc/self/cmdline")) {
    std::string_view rest = *cmdline;
    bool first = true;
    // Arguments are NUL-terminated: "prog\0--x\0y\0" yields "--x" and "y". The program name is
    // skipped and empty arguments are kept.
    while (!rest.empty()) {
      const auto end = rest.find('\0');
      if (!first) request.args.emplace_back(rest.substr(0, end));
      first = false;
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  std::error_code ec;
  // If the directory cannot be read, the path is empty and no exception is thrown for it.
  request.working_dir = fs::current_path(ec).string();
  return request;
}

}  // namespace platform
