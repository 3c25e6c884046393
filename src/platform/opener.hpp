// The OS opener: hands a URL or a folder to `xdg-open`, found on PATH. The opener is started and
// left to run (browsers may keep it alive); its exit is reaped in the background.
#pragma once

#include <string>

#include "core/result.hpp"

namespace platform {

core::Status open_with_system(const std::string& target);

}  // namespace platform
