/*
 * Checks parse_version against a table of accepted and refused texts, then checks compare through
 * a small helper that reduces its result to -1, 0 or 1. The ordering tests may pass that helper
 * only texts that parse, because it dereferences both results without looking.
 */
#include "platform/updater/semver.hpp"

#include <gtest/gtest.h>

namespace platform::updater {
namespace {

TEST(Semver, ParsesValidVersionsAndRefusesInvalidOnes) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: not a version
  };
  // Accepted numbers reach 2^64 - 1; the row one above it must be refused, not wrapped round to 0.
  const Case cases[] = {
      {"0.16.5", "0.16.5"},
      {"v0.16.6", "0.16.6"},
      {"vv1.2.3", "1.2.3"},
      {"1.0.0-alpha.1", "1.0.0-alpha.1"},
      {"1.0.0-0.3.7", "1.0.0-0.3.7"},
      {"1.0.0-x-y-z.--", "1.0.0-x-y-z.--"},
      {"1.0.0+20130313144700", "1.0.0+20130313144700"},
      {"1.0.0-beta+exp.sha.5114f85", "1.0.0-beta+exp.sha.5114f85"},
      {"18446744073709551615.0.0", "18446744073709551615.0.0"},
      {"", nullptr},
      {"1.2", nullptr},
      {"1.2.3.4", nullptr},
      {"01.2.3", nullptr},
      {"1.2.03", nullptr},
      {"1.2.3-01", nullptr},
      {"1.2.3-", nullptr},
      {"1.2.3-a..b", nullptr},
      {"1.2.3+", nullptr},
      {"1.2.3-a_b", nullptr},
      {"V1.2.3", nullptr},
      {" 1.2.3", nullptr},
      {"1.2.x", nullptr},
      {"18446744073709551616.0.0", nullptr},
      {"latest", nullptr},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_version(c.text);
    if (c.canonical == nullptr) {
      EXPECT_FALSE(parsed) << c.text;
    } else {
      // An assertion, not an expectation, because the next line dereferences parsed. A failure
      // here also skips the remaining rows.
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(parsed->text(), c.canonical);
    }
  }
}

int order(const char* a, const char* b) {
  const auto c = compare(*parse_version(a), *parse_version(b));
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

TEST(Semver, OrdersByPrecedence) {
  // Each version orders strictly below the next.
  const char* chain[] = {"0.16.4",          "0.16.5-alpha",   "0.16.5-alpha.1", "0.16.5-alpha.beta",
                         "0.16.5-beta",     "0.16.5-beta.2",  "0.16.5-beta.11", "0.16.5-rc.1",
                         "0.16.5",          "0.16.6",         "0.17.0",         "1.0.0",
                         "10.0.0"};
  // Compares neighbours only, so 13 versions give 12 pairs. Numeric parts must compare as numbers:
  // beta.2 comes before beta.11, although the text "11" sorts before "2".
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    EXPECT_EQ(order(chain[i], chain[i + 1]), -1) << chain[i] << " < " << chain[i + 1];
    EXPECT_EQ(order(chain[i + 1], chain[i]), 1) << chain[i + 1] << " > " << chain[i];
  }
}

TEST(Semver, IgnoresBuildMetadataAndThePrefix) {
  EXPECT_EQ(order("1.0.0+build.1", "1.0.0+build.2"), 0);
  EXPECT_EQ(order("v1.0.0", "1.0.0"), 0);
  EXPECT_EQ(order("1.0.0-rc.1+b", "1.0.0-rc.1"), 0);
}

}  // namespace
}  // namespace platform::updater
