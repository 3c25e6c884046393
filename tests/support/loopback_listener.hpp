// A TCP listener on 127.0.0.1 at a port the kernel picks, for tests that need a peer which
// accepts slowly or never.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace test_support {

struct LoopbackListener {
  int fd = -1;              // -1 when the socket could not be set up
  sockaddr_in address{};    // where it listens
  std::uint16_t port() const { return ntohs(address.sin_port); }
};

// `socket_flags` go to socket(2): SOCK_CLOEXEC by default, 0 for a socket opened as libraries do.
inline LoopbackListener listen_on_loopback(int backlog, int socket_flags = SOCK_CLOEXEC) {
  LoopbackListener out;
  out.address.sin_family = AF_INET;
  out.address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof out.address;
  const int fd = ::socket(AF_INET, SOCK_STREAM | socket_flags, 0);
  if (fd < 0) return out;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&out.address), length) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&out.address), &length) != 0) {
    ::close(fd);
    return out;
  }
  out.fd = fd;
  return out;
}

}  // namespace test_support
