// Runs the WHATWG URL conformance data: every entry parses (or fails) exactly as the file says.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "core/url/url.hpp"

namespace {

using core::url::Url;

// The data holds lone UTF-16 surrogates, which a URL API receives as U+FFFD (a USVString);
// rewrite them so that the JSON reader accepts the file.
std::string replace_lone_surrogates(const std::string& text) {
  auto surrogate_at = [&text](std::size_t i) -> unsigned {
    // The length check also covers the lookahead below, which may ask for a position at or past
    // the end of the text.
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return 0;
    const unsigned value = std::stoul(text.substr(i + 2, 4), nullptr, 16);
    return value >= 0xD800 && value <= 0xDFFF ? value : 0;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\') {
      out += text[i++];
      continue;
    }
    const unsigned unit = surrogate_at(i);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const unsigned next = surrogate_at(i + 6);
      if (next >= 0xDC00) {
        out += text.substr(i, 12);
        i += 12;
        continue;
      }
    }
    if (unit != 0) {
      out += "\\uFFFD";
      i += 6;
      continue;
    }
    out += text.substr(i, 2);  // any other escape, including "\\"
    i += 2;
  }
  return out;
}

nlohmann::json load_entries() {
  std::ifstream file(TALVEX_URL_TESTDATA, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return nlohmann::json::parse(replace_lone_surrogates(content.str()));
}

core::Result<Url, core::url::ParseError> parse_entry(const nlohmann::json& entry) {
  const std::string input = entry.at("input").get<std::string>();
  if (entry.at("base").is_null()) return core::url::parse(input);
  auto base = core::url::parse(entry.at("base").get<std::string>());
  // A base that does not parse makes the whole entry fail, so its error stands as the result.
  if (!base) return base;
  return core::url::parse(input, *base);
}

TEST(UrlConformance, EveryEntryMatchesTheData) {
  // Checked first because the JSON reader would throw on the empty text that a missing file
  // yields.
  ASSERT_TRUE(std::ifstream(TALVEX_URL_TESTDATA).good())
      << "the conformance data is missing: " << TALVEX_URL_TESTDATA << " (the shared folder beside the project)";
  const nlohmann::json entries = load_entries();
  ASSERT_TRUE(entries.is_array());
  int entry_count = 0;
  for (const auto& entry : entries) {
    // Array elements that are not objects hold no case and stay out of the count.
    if (!entry.is_object()) continue;
    ++entry_count;
    SCOPED_TRACE("input " + entry.at("input").dump() + " base " + entry.at("base").dump());
    const auto result = parse_entry(entry);
    // Entries without a "failure" key are expected to parse, and then carry the components
    // compared below.
    if (entry.value("failure", false)) {
      EXPECT_FALSE(result.ok()) << "parsed as " << (result.ok() ? result->href() : "");
      continue;
    }
    // An ASSERT, because the lines below dereference the result. It ends the whole test, not just
    // this entry.
    ASSERT_TRUE(result.ok()) << "failed with " << core::url::describe(result.error());
    const auto view = core::url::api_view(*result);
    EXPECT_EQ(view.href, entry.at("href"));
    EXPECT_EQ(view.protocol, entry.at("protocol"));
    EXPECT_EQ(view.username, entry.at("username"));
    EXPECT_EQ(view.password, entry.at("password"));
    EXPECT_EQ(view.host, entry.at("host"));
    EXPECT_EQ(view.hostname, entry.at("hostname"));
    EXPECT_EQ(view.port, entry.at("port"));
    EXPECT_EQ(view.pathname, entry.at("pathname"));
    EXPECT_EQ(view.search, entry.at("search"));
    EXPECT_EQ(view.hash, entry.at("hash"));
    if (entry.contains("origin")) {
      EXPECT_EQ(view.origin, entry.at("origin"));
    }
    if (entry.contains("searchParams")) {
      // An absent query is treated like an empty one here. The pairs are serialised again because
      // the data gives the expected parameters as one string.
      const auto pairs = core::url::form_parse(result->query.value_or(""));
      EXPECT_EQ(core::url::form_serialize(pairs), entry.at("searchParams"));
    }
    // Serialising and parsing again must be stable.
    const auto again = core::url::parse(view.href);
    ASSERT_TRUE(again.ok()) << "href does not parse: " << core::url::describe(again.error());
    EXPECT_EQ(again->href(), view.href);
  }
  // Guards against a truncated or replaced data file.
  EXPECT_GT(entry_count, 500);
  RecordProperty("entries", entry_count);
  std::printf("checked %d URL conformance entries\n", entry_count);
}

}  // namespace
