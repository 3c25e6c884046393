// A `talvex-devhost serve --stdio` child process for tests: requests go in as JSON lines, and
// every line it prints (answers, events, window operations, opener calls) is kept in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace talvex::testing {

class DevhostSession {
 public:
  // Starts the devhost of the build folder; `unset_env` names variables the child does not get.
  explicit DevhostSession(const std::vector<std::string>& unset_env = {});
  ~DevhostSession();
  DevhostSession(const DevhostSession&) = delete;
  DevhostSession& operator=(const DevhostSession&) = delete;

  bool running() const { return pid_ > 0; }
  // Sends one command; returns its request id.
  int send(const std::string& command, const nlohmann::json& args = nlohmann::json::object());
  // The answer line of a request ({"id":N,"ok":...} or {"id":N,"error":"..."}); null on timeout.
  nlohmann::json answer(int id, std::chrono::seconds timeout = std::chrono::seconds(30));
  // The first printed line from `from` on that matches; null on timeout. Returns its index too.
  nlohmann::json wait_line(const std::function<bool(const nlohmann::json&)>& match, std::size_t from = 0,
                           std::chrono::seconds timeout = std::chrono::seconds(30), std::size_t* index = nullptr);
  std::vector<nlohmann::json> lines() const;
  // The printed text of a request's answer line, for checks of member order; empty when absent.
  std::string answer_text(int id) const;
  // Closes the devhost's input and waits for it to exit; returns its exit status.
  int finish();

 private:
  void read_lines();

  int pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int next_id_ = 1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<nlohmann::json> lines_;
  std::vector<std::string> texts_;
};

}  // namespace talvex::testing
