// Restart and exit of the launcher process. A restart replaces the process image with the
// installed executable (which the updater may have just replaced), keeping the arguments and the
// environment. Every descriptor above the standard streams is marked close-on-exec first, so the
// new image starts clean.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace platform {

class ProcessControl {
 public:
  ProcessControl(std::filesystem::path executable, std::vector<std::string> args);

  // Runs once before the image is replaced (the shell releases what the new image must take).
  void set_before_restart(std::function<void()> hook) { before_restart_ = std::move(hook); }

  // Returns only when the new image could not be started.
  core::Status restart();
  [[noreturn]] void exit(int code);

 private:
  std::filesystem::path executable_;
  std::vector<std::string> args_;
  std::function<void()> before_restart_;
};

// After a restart the new image inherits the old one's child processes (the web view's helpers),
// which end on their own but would stay zombies: waits for every child that exists at this point.
// Call before this image starts children of its own.
void reap_inherited_children();

}  // namespace platform
