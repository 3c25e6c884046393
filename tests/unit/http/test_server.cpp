/*
 * Runs the server as a python3 child and learns its ports from the first line it prints, such as
 * "ports 40001 40002". The constructor closes its own copy of the pipe's write end before reading,
 * so a child that exits early shows up as end of file and not as a timeout. The destructor kills
 * the child and then waits for it, which leaves no zombie.
 */
#include "test_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "core/process.hpp"

namespace http_test {
namespace {

// The timeout applies to each byte, not to the whole line.
std::string read_line(int fd, int timeout_ms) {
  std::string line;
  char c = 0;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) throw std::runtime_error("test server did not start: " + line);
    if (::read(fd, &c, 1) != 1) throw std::runtime_error("test server exited: " + line);
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

const TestServer& TestServer::get() {
  // The child starts on the first call; if the constructor throws, the next call tries again.
  static TestServer server;
  return server;
}

TestServer::TestServer() {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  core::SpawnOptions options;
  options.program = "python3";
  options.search_path = true;
  options.args = {TALVEX_HTTP_TEST_SERVER};
  options.stdout_fd = out[1];
  auto child = core::spawn_process(options);
  ::close(out[1]);
  if (!child) throw std::runtime_error("cannot start python3: " + child.error());
  pid_ = child->pid();
  const auto line = read_line(out[0], 10000);
  ::close(out[0]);
  std::istringstream words(line);
  std::string tag;
  words >> tag >> port_ >> other_port_;
  if (tag != "ports" || port_ == 0 || other_port_ == 0) throw std::runtime_error("unexpected line: " + line);
}

TestServer::~TestServer() {
  if (pid_ > 0) {
    (void)core::kill_process(pid_, SIGKILL);
    (void)core::wait_process(pid_);
  }
}

std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the kernel choose, and getsockname reads its choice back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace http_test
