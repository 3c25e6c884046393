// The local HTTP server of the client tests: tests/fixtures/http_server.py in a python3 child,
// started once per test process on two free 127.0.0.1 ports and stopped at exit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace http_test {

class TestServer {
 public:
  static const TestServer& get();

  std::uint16_t port() const { return port_; }
  std::uint16_t other_port() const { return other_port_; }
  std::string url(std::string_view path) const { return base(port_) + std::string(path); }
  std::string other_url(std::string_view path) const { return base(other_port_) + std::string(path); }
  static std::string base(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

  ~TestServer();

 private:
  TestServer();
  int pid_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t other_port_ = 0;
};

// A 127.0.0.1 port on which nothing listens (it was bound and released).
std::uint16_t closed_port();

}  // namespace http_test
