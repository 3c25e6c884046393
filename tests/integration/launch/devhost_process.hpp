// A `talvex-devhost serve --stdio` child for integration tests: send commands as JSON lines,
// read its answers, events and window lines, and wait for it to finish.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace launch_test {

using nlohmann::json;

class DevhostProcess {
 public:
  // Starts the devhost with HOME set to `home`, without a session bus or display (the refresh
  // token then stays in memory), and with `env` added.
  DevhostProcess(const std::filesystem::path& devhost, const std::filesystem::path& home,
                 const std::map<std::string, std::string>& env = {});
  ~DevhostProcess();
  DevhostProcess(const DevhostProcess&) = delete;
  DevhostProcess& operator=(const DevhostProcess&) = delete;

  bool running() const { return pid_ > 0; }

  // Sends one command; returns its id.
  int send(const std::string& cmd, const json& args = json::object());

  // Reads output lines until one after the previous match satisfies `match` (that line is
  // returned) or the timeout passes.
  std::optional<json> wait_for(const std::function<bool(const json&)>& match,
                               std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The answer to command `id`, whenever it came.
  std::optional<json> answer(int id, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::optional<json> event(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Every line read so far, in order.
  const std::vector<json>& lines() const { return lines_; }
  // The lines from index `from` on that are window records, as "hide", "show", "attention critical".
  std::vector<std::string> window_lines(std::size_t from = 0) const;

  // Closes standard input and waits for the exit status (the devhost first lets running commands
  // and watchers finish).
  int finish();

 private:
  bool read_line(std::chrono::steady_clock::time_point deadline, json& out);
  bool read_more(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int next_id_ = 1;
  std::string buffer_;
  std::vector<json> lines_;
  std::map<int, json> answers_;
  std::size_t cursor_ = 0;
};

}  // namespace launch_test
