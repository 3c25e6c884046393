/*
 * Checks the order of preference by which a launch finds its API URL and its realm. The two steps
 * form a chain, as the URL chosen first can decide the realm, which the last test runs end to end.
 */
#include "commands/launch_resolution.hpp"

#include <gtest/gtest.h>

#include "talvex/build_settings.hpp"

namespace commands {
namespace {

using Args = std::vector<std::string>;
// Taken from the build settings, so the expectations follow the configured default.
const std::string kDefault(talvex::settings::kApiBaseUrl);

TEST(ResolveLaunchApiUrl, PicksArgumentThenFlagsThenDefault) {
  struct Case {
    std::optional<std::string> api_url;
    Args args;
    std::string expected;
  };
  // Values are trimmed, and a blank one counts as not given, so the search moves on to the next
  // source. Among the flags the first usable one wins in either form, and flag names must match
  // exactly.
  const Case cases[] = {
      {"  https://a.example/x  ", {"--api", "https://ignored.example"}, "https://a.example/x"},
      {"   ", {"--api", "  https://b.example/realms/test/ "}, "https://b.example/realms/test/"},
      {std::nullopt, {"--api=  https://c.example "}, "https://c.example"},
      {std::nullopt, {"--api="}, kDefault},                             // "--api=" alone yields nothing
      {std::nullopt, {"--api=", "--api", "https://d.example"}, "https://d.example"},
      {std::nullopt, {"--api"}, kDefault},                              // no next element
      {std::nullopt, {"--api", "   "}, kDefault},                       // blank next element
      {std::nullopt, {"--apix=https://e.example", "--API", "https://f.example"}, kDefault},
      {std::nullopt, {"--api", "https://g.example", "--api=https://h.example"}, "https://g.example"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_launch_api_url(c.api_url, c.args), c.expected) << (c.args.empty() ? "" : c.args[0]);
  }
}

TEST(ResolveLaunchRealm, RealmThenApiUrlThenChannel) {
  struct Case {
    std::optional<std::string> realm, channel;
    std::string api_url, expected;
  };
  // A given realm is only trimmed and lower-cased, not checked. Next comes a realm at the end of
  // the URL, which beats the channel: "/realms/live//" wins over "test". An unknown channel such
  // as "beta" falls back to live.
  const Case cases[] = {
      {"  LIVE ", "test", "https://x/realms/test", "live"},
      {"Staging", std::nullopt, "https://x", "staging"},  // rejected later by the realm check
      {std::nullopt, std::nullopt, " https://x/realms/test/ ", "test"},
      {std::nullopt, "test", "https://x/realms/live//", "live"},
      {std::nullopt, std::nullopt, "https://x/realms/TEST", "live"},  // exact, lower case only
      {std::nullopt, " TeSt ", "https://x", "test"},
      {std::nullopt, "beta", "https://x", "live"},
      {"   ", std::nullopt, "https://x", "live"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_launch_realm(c.realm, c.channel, c.api_url), c.expected) << c.api_url;
}

TEST(ResolveLaunch, ApiFlagWithTrailingSlashGivesTestRealm) {
  // The first step trims spaces but keeps the trailing slash, so the second has to cope with it.
  const auto api = resolve_launch_api_url(std::nullopt, {"--api", "  https://api.example/realms/test/  "});
  EXPECT_EQ(api, "https://api.example/realms/test/");
  EXPECT_EQ(resolve_launch_realm(std::nullopt, std::nullopt, api), "test");
}

}  // namespace
}  // namespace commands
