/*
 * Tests how the updater reads its JSON feed. target_names turns the operating system, architecture
 * and bundle kind into an ordered list of keys, parse_feed takes the first of them it finds under
 * `platforms` or, without that object, the download at the top level, and expand_endpoint fills
 * the placeholders of a feed URL. The feeds are built inline, so no network or file is involved.
 * Failures come back as error texts, which are compared word for word.
 */
#include "platform/updater/feed.hpp"

#include <gtest/gtest.h>

namespace platform::updater {
namespace {

using core::Json;

const std::vector<std::string> kTargets = {"linux-x86_64"};

Json download(const std::string& name) { return {{"url", "https://cdn.test/" + name}, {"signature", "sig-" + name}}; }

TEST(FeedTargets, BundleKindFirstThenOsAndArch) {
  EXPECT_EQ(target_names("linux", "x86_64", ""), (std::vector<std::string>{"linux-x86_64"}));
  EXPECT_EQ(target_names("darwin", "aarch64", "app"), (std::vector<std::string>{"darwin-aarch64-app", "darwin-aarch64"}));
}

TEST(Feed, PicksTheFirstPresentTarget) {
  const Json feed = {{"version", "1.0.0"},
                     {"platforms", {{"linux-x86_64", download("plain")}, {"linux-x86_64-deb", download("deb")}}}};
  // The list is linux-x86_64-deb, then linux-x86_64. Both keys are in the feed, so the order of
  // the list decides.
  auto with_bundle = parse_feed(feed, target_names("linux", "x86_64", "deb"));
  ASSERT_TRUE(with_bundle) << with_bundle.error();
  EXPECT_EQ(with_bundle->url, "https://cdn.test/deb");
  EXPECT_EQ(with_bundle->target, "linux-x86_64-deb");
  // The feed has no linux-x86_64-appimage entry, so the search moves on to linux-x86_64.
  auto without = parse_feed(feed, target_names("linux", "x86_64", "appimage"));
  ASSERT_TRUE(without) << without.error();
  EXPECT_EQ(without->url, "https://cdn.test/plain");
  EXPECT_EQ(without->signature, "sig-plain");
}

TEST(Feed, ReadsVersionNotesDateAndKeepsTheWholeObject) {
  const Json feed = {{"name", "v2.0.0-rc.1"}, {"notes", "New things"}, {"pub_date", "2024-05-01T12:00:00Z"},
                     {"url", "https://cdn.test/top"}, {"signature", "sig-top"}, {"extra", 7}};
  // Without `platforms` the top-level url and signature are used. The version falls back to
  // `name`, and its leading v is dropped: v2.0.0-rc.1 reads as 2.0.0-rc.1.
  auto entry = parse_feed(feed, kTargets);
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(entry->version.text(), "2.0.0-rc.1");
  EXPECT_EQ(entry->notes, "New things");
  EXPECT_EQ(entry->pub_date, "2024-05-01T12:00:00Z");
  EXPECT_EQ(entry->url, "https://cdn.test/top");
  // Empty because no key of `platforms` was matched.
  EXPECT_EQ(entry->target, "");
  EXPECT_EQ(entry->raw, feed);
  // `version` wins over `name`.
  Json both = feed;
  both["version"] = "3.0.0";
  EXPECT_EQ(parse_feed(both, kTargets)->version.text(), "3.0.0");
}

TEST(Feed, RefusesFeedsThatOfferNothingUsable) {
  struct Case {
    const char* what;
    Json feed;
    const char* error;
  };
  const Case cases[] = {
      {"not an object", Json::array(), "update feed is not a JSON object"},
      {"no version", {{"url", "u"}, {"signature", "s"}}, "update feed has no version"},
      {"version of another type", {{"version", 1}, {"url", "u"}, {"signature", "s"}}, "update feed has no version"},
      {"not semver", {{"version", "latest"}, {"url", "u"}, {"signature", "s"}},
       "update feed version is not a semantic version: latest"},
      {"only another platform",
       {{"version", "9.0.0"}, {"url", "u"}, {"signature", "s"}, {"platforms", {{"darwin-aarch64", download("mac")}}}},
       "update feed has no download for target linux-x86_64"},
      {"platforms not an object", {{"version", "9.0.0"}, {"platforms", "linux"}}, "update feed platforms is not an object"},
      {"entry without signature", {{"version", "9.0.0"}, {"platforms", {{"linux-x86_64", {{"url", "u"}}}}}},
       "update feed entry linux-x86_64 has no signature"},
      {"entry without url", {{"version", "9.0.0"}, {"platforms", {{"linux-x86_64", {{"signature", "s"}}}}}},
       "update feed entry linux-x86_64 has no url"},
      {"top level without url", {{"version", "9.0.0"}, {"signature", "s"}}, "update feed has no url"},
      {"top level without signature", {{"version", "9.0.0"}, {"url", "u"}}, "update feed has no signature"},
  };
  // The row that has only darwin-aarch64 also carries a top-level url and signature and is still
  // refused: once `platforms` is present, the top level is no fallback.
  for (const auto& c : cases) {
    auto entry = parse_feed(c.feed, kTargets);
    ASSERT_FALSE(entry) << c.what;
    EXPECT_EQ(entry.error(), c.error) << c.what;
  }
}

TEST(FeedEndpoint, ReplacesPlaceholdersInBothForms) {
  // In order these fill current_version, target, arch and bundle_type. The empty bundle type still
  // replaces its placeholder, which leaves `?b=` with nothing after it.
  const EndpointValues values{"0.16.5", "linux", "x86_64", ""};
  EXPECT_EQ(expand_endpoint("https://cdn.test/launcher/latest.json", values), "https://cdn.test/launcher/latest.json");
  EXPECT_EQ(expand_endpoint("https://cdn.test/{{target}}/{{arch}}/{{current_version}}?b={{bundle_type}}", values),
            "https://cdn.test/linux/x86_64/0.16.5?b=");
  // Percent-encoded braces count too, with hex digits in either case: %7B and %7b both stand for
  // an opening brace.
  EXPECT_EQ(expand_endpoint("https://cdn.test/%7B%7Btarget%7D%7D-%7b%7barch%7d%7d", values),
            "https://cdn.test/linux-x86_64");
}

}  // namespace
}  // namespace platform::updater
