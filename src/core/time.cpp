#include "core/time.hpp"

#include <ctime>

namespace core {

std::int64_t unix_seconds(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string format_utc(SystemTime t, std::string_view strftime_format) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  // strftime needs a terminated string, which a view does not promise.
  const std::string fmt(strftime_format);
  char buf[256];
  // A result that does not fit the buffer with its terminator gives 0, hence an empty string.
  const std::size_t n = std::strftime(buf, sizeof buf, fmt.c_str(), &tm);
  return std::string(buf, n);
}

std::string rfc3339_utc(SystemTime t) { return format_utc(t, "%Y-%m-%dT%H:%M:%SZ"); }

}  // namespace core
