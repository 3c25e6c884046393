// Shared helpers of the client tests: a client with test settings and request builders.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "core/json.hpp"
#include "http/client.hpp"
#include "test_server.hpp"

namespace http_test {

inline std::shared_ptr<http::Client> make_client(http::ClientOptions options = {}) {
  if (options.user_agent.empty()) options.user_agent = "Talvex-Launcher/test";
  auto client = http::Client::create(std::move(options));
  if (!client) throw std::runtime_error(client.error());
  return *client;
}

inline http::Request get(std::string url) {
  http::Request request;
  request.url = std::move(url);
  return request;
}

inline const TestServer& server() { return TestServer::get(); }

// How many connections the test server has accepted so far.
inline int connection_count(http::Client& client) {
  auto response = client.send_blocking(get(server().url("/connections")));
  if (!response) throw std::runtime_error(response.error().message);
  return std::stoi(response->body);
}

// The same bytes the server's /bytes route sends.
inline std::string pattern_bytes(std::size_t count) {
  std::string out(count, '\0');
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<char>(i % 256);
  return out;
}

}  // namespace http_test
