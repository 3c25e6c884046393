#include "core/text.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace core {
namespace {

TEST(Trim, UnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xC2\xA0nbsp\xC2\x85", "nbsp"},                          // U+00A0, U+0085
      {"\xE3\x80\x80ideographic\xE2\x80\x83", "ideographic"},    // U+3000, U+2003
      {"\xE2\x80\xA8\xE2\x80\xA9lines\xE2\x80\xAF\xE2\x81\x9F", "lines"},  // U+2028, U+2029, U+202F, U+205F
      {"\xE1\x9A\x80ogham\xE2\x80\x8A", "ogham"},                // U+1680, U+200A
      {"   ", ""},
      {"", ""},
      // Not White_Space: zero width space, byte order mark, and letters stay.
      {"\xE2\x80\x8Bzw\xE2\x80\x8B", "\xE2\x80\x8Bzw\xE2\x80\x8B"},
      {"\xEF\xBB\xBF" "bom ", "\xEF\xBB\xBF" "bom"},
      // Invalid bytes are kept, even an overlong form of a space.
      {" \xFFx\xFF ", "\xFFx\xFF"},
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},
      {"x \xA0", "x \xA0"},
      {"\xE3\x80", "\xE3\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.input), c.expected) << c.input;
    EXPECT_EQ(trim_copy(c.input), c.expected) << c.input;
    EXPECT_EQ(is_blank(c.input), c.expected.empty()) << c.input;
  }
}

TEST(AsciiCase, OnlyAsciiLettersChange) {
  EXPECT_EQ(ascii_lower("HeLLo-\xC3\x84Z"), "hello-\xC3\x84z");
  EXPECT_TRUE(iequals_ascii("Content-Type", "content-type"));
  EXPECT_FALSE(iequals_ascii("\xC3\x84", "\xC3\xA4"));
  EXPECT_FALSE(iequals_ascii("abc", "abcd"));
  EXPECT_TRUE(starts_with_ascii_ci("HTTPS://x", "https://"));
  EXPECT_FALSE(starts_with_ascii_ci("http", "https"));
}

TEST(StripTrailingSlashes, RemovesEverySlashAtTheEnd) {
  EXPECT_EQ(strip_trailing_slashes("https://h/a///"), "https://h/a");
  EXPECT_EQ(strip_trailing_slashes("///"), "");
  EXPECT_EQ(strip_trailing_slashes("/a/b"), "/a/b");
}

TEST(SplitLines, AsATextFileHoldsThem) {
  using Lines = std::vector<std::string_view>;
  EXPECT_EQ(split_lines(""), Lines{});
  EXPECT_EQ(split_lines("a\r\nb\n"), (Lines{"a", "b"}));
  EXPECT_EQ(split_lines("a\n\nb"), (Lines{"a", "", "b"}));
  EXPECT_EQ(split_lines("lone\rcr\r"), Lines{"lone\rcr\r"});  // only a carriage return before a line feed goes
  EXPECT_EQ(split_lines("\n"), Lines{""});
}

TEST(ReplaceAll, EveryOccurrenceOnceInEitherCase) {
  struct Case {
    std::string text, from, to;
    bool ignore_case;
    std::string expected;
  };
  const Case cases[] = {
      {"a-b-c", "-", "+", false, "a+b+c"},
      {"aaa", "a", "aa", false, "aaaaaa"},  // the replacement is not searched again
      {"x%7b%7Bv%7D%7d", "%7B%7Bv%7D%7D", "1", true, "x1"},
      {"x%7b%7Bv%7D%7d", "%7B%7Bv%7D%7D", "1", false, "x%7b%7Bv%7D%7d"},
      {"keep", "", "z", false, "keep"},
      {"/home/a/x /home/a", "/home/a", "<HOME>", false, "<HOME>/x <HOME>"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    replace_all(text, c.from, c.to, c.ignore_case);
    EXPECT_EQ(text, c.expected) << c.text << " / " << c.from;
  }
}

TEST(Join, WithSeparatorBetween) {
  EXPECT_EQ(join({}, ", "), "");
  EXPECT_EQ(join({"linux-x86_64"}, ", "), "linux-x86_64");
  EXPECT_EQ(join({"a", "", "c"}, ", "), "a, , c");
}

}  // namespace
}  // namespace core
