// What the stack tests need to talk to the servers the way the launcher will: plain HTTP
// requests, SHA-256, base64url, and a one-shot loopback receiver for the sign-in redirect.
#pragma once

#include <cstdint>
#include <future>
#include <map>
#include <string>
#include <vector>

namespace stack_test {

struct HttpReply {
  long status = 0;  // 0 when no answer arrived
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
};

HttpReply http_get(const std::string& url, const std::vector<std::string>& headers = {});
HttpReply http_post(const std::string& url, const std::string& body,
                    const std::vector<std::string>& headers = {});
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

std::string sha256(const std::string& data);  // raw digest bytes
std::string sha256_hex(const std::string& data);
std::string base64url(const std::string& data);
// Decodes base64 in either alphabet, with or without padding.
std::string base64_decode(const std::string& text);

// Accepts one HTTP request on 127.0.0.1 (a free port), answers it with 200 and `reply`, and
// makes the request target ("/callback?code=...") available through `target`.
class LoopbackReceiver {
 public:
  explicit LoopbackReceiver(std::string reply);
  ~LoopbackReceiver();
  std::uint16_t port() const { return port_; }
  std::future<std::string>& target() { return target_; }

 private:
  int socket_ = -1;
  std::uint16_t port_ = 0;
  std::future<std::string> target_;
};

}  // namespace stack_test
