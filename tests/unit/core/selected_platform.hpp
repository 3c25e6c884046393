// Runs one test with the given platform profile and restores the one before it afterwards.
#pragma once

#include "core/platform_profile.hpp"

namespace core_test {

class SelectedPlatform {
 public:
  explicit SelectedPlatform(core::Platform platform) : saved_(core::active_platform()) {
    core::select_platform(platform);
  }
  ~SelectedPlatform() { core::select_platform(saved_); }
  SelectedPlatform(const SelectedPlatform&) = delete;
  SelectedPlatform& operator=(const SelectedPlatform&) = delete;

 private:
  core::Platform saved_;
};

}  // namespace core_test
