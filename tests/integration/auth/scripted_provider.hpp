// A provider of the tests' own: an HTTP server on 127.0.0.1 (port 0, the kernel's choice) that
// records every request and answers each as the test's script says, including answers no real
// provider gives (truncated, oversized, another person's ID token).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace talvex::testing {

struct RecordedRequest {
  std::string method;
  std::string path;                         // without the query
  std::map<std::string, std::string> form;  // the decoded form body
};

struct ScriptedReply {
  int status = 200;
  std::string body;
  // More than 0: after `body`, this many further bytes in chunked encoding, for as long as the
  // client keeps reading.
  std::uint64_t stream_bytes = 0;
};

class ScriptedProvider {
 public:
  using Script = std::function<ScriptedReply(const RecordedRequest&)>;
  explicit ScriptedProvider(Script script);
  ~ScriptedProvider();
  ScriptedProvider(const ScriptedProvider&) = delete;
  ScriptedProvider& operator=(const ScriptedProvider&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<RecordedRequest> requests() const;
  // Waits (up to 10 s) for a streamed answer to end; the bytes the socket took before the
  // client went away, or none when no stream ended.
  std::optional<std::uint64_t> wait_for_stream_end();

 private:
  void serve();
  void answer(int connection);

  Script script_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::condition_variable stream_ended_;
  std::optional<std::uint64_t> streamed_;
  std::thread thread_;
};

// A compact JWS whose payload is `claims` (a JSON text); the signature part is a placeholder,
// which the launcher never checks (it takes tokens only from the token endpoint).
std::string unsigned_jwt(const std::string& claims);

}  // namespace talvex::testing
