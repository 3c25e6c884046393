/*
 * Checks the form-urlencoded writer and reader of the URL library, first each against a table of
 * exact results and then together. The tables hold raw UTF-8 bytes, so they also pin down how
 * invalid sequences turn into U+FFFD, written %EF%BF%BD.
 */
#include <gtest/gtest.h>

#include "core/url/url.hpp"

namespace {

using core::url::FormPairs;

TEST(FormUrlencoded, SerializesWithTheFormSet) {
  const struct {
    FormPairs pairs;
    std::string expected;
  } cases[] = {
      {{{"a b", "c&d"}}, "a+b=c%26d"},
      {{{"safe", "*-._AZaz09"}}, "safe=*-._AZaz09"},
      {{{"k", "~!'()+=%/?#"}}, "k=%7E%21%27%28%29%2B%3D%25%2F%3F%23"},
      {{{"redirect_uri", "http://127.0.0.1:5000/cb"}}, "redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Fcb"},
      {{{"caf\xC3\xA9", "\xF0\x9F\x98\x80"}}, "caf%C3%A9=%F0%9F%98%80"},
      {{{"bad", "\xFF"}}, "bad=%EF%BF%BD"},
      {{{"", ""}, {"x", ""}}, "=&x="},
      {{}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::url::form_serialize(c.pairs), c.expected);
  }
}

// A plus sign becomes a space before percent-decoding, so "%2B+%20" gives a plus and two spaces.
// Malformed escapes such as %zz and %4 stay as they are, and empty sequences between ampersands
// yield no pair.
TEST(FormUrlencoded, ParsesSequencesNamesAndValues) {
  const struct {
    std::string body;
    FormPairs expected;
  } cases[] = {
      {"a=b&&c=d+e&f", {{"a", "b"}, {"c", "d e"}, {"f", ""}}},
      {"a==b&=c", {{"a", "=b"}, {"", "c"}}},
      {"%2B+%20=%41%zz%4", {{"+  ", "A%zz%4"}}},
      {"%FF=%C3%A9%E2%82", {{"\xEF\xBF\xBD", "\xC3\xA9\xEF\xBF\xBD"}}},
      {"&&&", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(core::url::form_parse(c.body), c.expected);
  }
}

// The value "%41" is the telling one: it is written as %2541 and so comes back as the text %41,
// not as "A".
TEST(FormUrlencoded, ParsingASerializationGivesThePairsBack) {
  const FormPairs pairs = {{"code", "a+b/c=="}, {"state", "x y&z"}, {"\xC3\xBC", "%41"}};
  EXPECT_EQ(core::url::form_parse(core::url::form_serialize(pairs)), pairs);
}

}  // namespace
