// Waiting in tests for a process that is not this test's child to end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/fs.hpp"

namespace core_test {

// True once the process no longer runs (no /proc entry, or only a zombie's), within 5 seconds.
inline bool eventually_ended(pid_t pid) {
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  for (int i = 0; i < 500; ++i) {
    auto text = core::read_file(stat);
    if (!text || text->find(") Z ") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace core_test
