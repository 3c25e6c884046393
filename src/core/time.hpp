// UTC clock and its text forms.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace core {

using SystemTime = std::chrono::system_clock::time_point;

inline SystemTime now_utc() { return std::chrono::system_clock::now(); }
std::int64_t unix_seconds(SystemTime t);

// strftime-style formatting in UTC (for example "%Y%m%d-%H%M%S").
std::string format_utc(SystemTime t, std::string_view strftime_format);
// RFC 3339 with whole seconds and "Z": 2026-12-20T22:45:56Z.
std::string rfc3339_utc(SystemTime t);

}  // namespace core
