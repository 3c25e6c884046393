#include "core/time.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace core {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

SystemTime at(std::int64_t unix_s, std::int64_t extra_ms = 0) {
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(seconds(unix_s) + milliseconds(extra_ms)));
}

TEST(UtcClock, Rfc3339AndStrftimeForms) {
  struct Case {
    std::int64_t unix_s;
    std::int64_t extra_ms;
    std::string rfc3339;
    std::string compact;
  };
  const std::vector<Case> cases = {
      {0, 0, "1970-01-01T00:00:00Z", "19700101-000000"},
      {951782400, 0, "2000-02-29T00:00:00Z", "20000229-000000"},
      {1709210096, 999, "2024-02-29T12:34:56Z", "20240229-123456"},  // fractions are cut, not rounded
      {1798152356, 500, "2026-12-24T22:45:56Z", "20261224-224556"},
      {4102444799, 0, "2099-12-31T23:59:59Z", "20991231-235959"},
  };
  for (const auto& c : cases) {
    const auto t = at(c.unix_s, c.extra_ms);
    EXPECT_EQ(rfc3339_utc(t), c.rfc3339);
    EXPECT_EQ(format_utc(t, "%Y%m%d-%H%M%S"), c.compact);
    EXPECT_EQ(unix_seconds(t), c.unix_s);
  }
  EXPECT_EQ(format_utc(at(0), "%A %%"), "Thursday %");
  EXPECT_EQ(format_utc(at(0), ""), "");
}

}  // namespace
}  // namespace core
