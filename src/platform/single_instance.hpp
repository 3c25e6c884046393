// One launcher per user: the first start holds a lock file and listens on a Unix socket beside it;
// a later start finds the lock taken, hands its arguments and working folder over the socket and
// steps aside. Works without a session bus. The folder is private to the user (mode 0700).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace platform {

struct LaunchRequest {
  std::vector<std::string> args;
  std::string working_dir;
};

class SingleInstance {
 public:
  enum class Role {
    Primary,    // this process is the instance; later starts reach it
    Secondary,  // another instance runs and has received this start's request
    Alone       // no instance could be reached or established; run as a normal first instance
  };

  // `on_request` runs on a listener thread for every later start (Primary only). A later start
  // waits up to `reach_timeout` for the instance that holds the lock to answer.
  static std::unique_ptr<SingleInstance> acquire(const std::filesystem::path& dir, const LaunchRequest& self,
                                                 std::function<void(LaunchRequest)> on_request,
                                                 std::chrono::milliseconds reach_timeout = std::chrono::seconds(3));
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Role role() const { return role_; }

 private:
  explicit SingleInstance(Role role) : role_(role) {}
  void listen_loop();

  Role role_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::filesystem::path socket_path_;
  std::function<void(LaunchRequest)> on_request_;
  std::thread listener_;
};

// The folder for the lock: $XDG_RUNTIME_DIR/<app id> when that folder is set, else the fallback.
std::filesystem::path instance_dir(const std::string& app_id, const std::filesystem::path& fallback);

// This process's own arguments (from /proc/self/cmdline, without argv[0]) and working folder.
LaunchRequest current_launch_request();

}  // namespace platform
