#include "core/json.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

namespace core {
namespace {

TEST(StrictJson, RefusesAMemberGivenTwiceAtAnyDepth) {
  for (const char* text : {R"({"a":1,"a":2})", R"({"outer":{"x":true,"y":null,"x":false}})",
                           R"([{"k":"v"},{"k":"v","k":"w"}])"}) {
    // In the array case the first object already has a k; only the second k inside the second
    // object is a duplicate, since names are counted per object.
    auto parsed = parse_json_strict(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_NE(parsed.error().find("duplicate"), std::string::npos) << parsed.error();
  }
  // The same name in different objects is fine.
  auto ok = parse_json_strict(R"([{"k":1},{"k":2,"sub":{"k":3}}])");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)[1]["sub"]["k"], 3);
}

// Offsets count from 1 and name the byte at which reading stopped. The end of the input counts as
// one byte past the last, so "tru" fails at byte 4 and the empty text at byte 1.
TEST(StrictJson, ErrorsGiveTheReasonAndTheByteOffset) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"a":1} x)", "syntax error while parsing value - invalid literal; expected end of input at byte 9"},
      {"[1,2]]", "syntax error while parsing value - unexpected ']'; expected end of input at byte 6"},
      {"{\"a\":1,}", "syntax error while parsing object key - unexpected '}'; expected string literal at byte 8"},
      {"", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at byte 1"},
      {"tru", "syntax error while parsing value - invalid literal at byte 4"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json_strict(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
  // White space before and after the value is accepted, unlike the stray x and bracket above.
  auto blanks = parse_json_strict(" {\"a\":[1,2.5,\"s\",null,true]} \r\n\t");
  ASSERT_TRUE(blanks) << blanks.error();
  EXPECT_EQ((*blanks)["a"][1], 2.5);
}

// A truncated or garbled token answer must not put any of its bytes into the error text, which
// the interface shows; whatever the reader stopped at, only its reason and offset come out.
TEST(StrictJson, ErrorsCarryNoExcerptOfTheInput) {
  // Two separate pieces of the token are searched for, so an excerpt that is cut short is noticed
  // as well. The texts place it in an open string, bare as a value, before and after a document,
  // ahead of a control character and in an array.
  const std::string secret = "rt-Q9xZk";
  for (const std::string& text :
       {R"({"refresh_token":")" + secret, R"({"refresh_token":)" + secret + "}", secret + R"({"a":1})",
        R"({"a":")" + secret + "\x01\"}", R"({"a":1})" + secret, "[" + secret + "]"}) {
    for (auto parsed : {parse_json_strict(text), parse_json(text)}) {
      ASSERT_FALSE(parsed) << text;
      EXPECT_EQ(parsed.error().find("rt-"), std::string::npos) << parsed.error();
      EXPECT_EQ(parsed.error().find("Q9"), std::string::npos) << parsed.error();
      EXPECT_NE(parsed.error().find(" at byte "), std::string::npos) << parsed.error();
    }
  }
}

// Many members in one object: order is kept and a late duplicate is still found.
TEST(StrictJson, LargeObjectsKeepOrderAndFindLateDuplicates) {
  // The closing brace is left off so that the same text can be finished twice, once as it is and
  // once with a repeated m17 as member 5001.
  std::string text = "{";
  for (int i = 0; i < 5000; ++i) text += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":" + std::to_string(i);
  auto parsed = parse_json_strict(text + "}");
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->size(), 5000u);
  EXPECT_EQ(parsed->begin().key(), "m0");
  EXPECT_EQ((*parsed)["m4999"], 4999);
  auto duplicate = parse_json_strict(text + ",\"m17\":0}");
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error(), "duplicate member 'm17'");
}

TEST(StrictJson, KeepsDocumentOrderAndScalars) {
  auto parsed = parse_json_strict(R"({"z":1,"a":{"y":-2,"b":18446744073709551615},"m":"\u00e4"})");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(to_json_compact(*parsed), "{\"z\":1,\"a\":{\"y\":-2,\"b\":18446744073709551615},\"m\":\"\xC3\xA4\"}");
}

TEST(LenientJson, LastDuplicateWinsAndErrorsAreTheStrictReaders) {
  // The later value replaces the earlier one in its place, at any depth.
  auto parsed = parse_json(R"({"a":1,"b":{"c":0,"c":[3]},"a":2})");
  ASSERT_TRUE(parsed);
  // Member a keeps its first position but has the value 2.
  EXPECT_EQ(to_json_compact(*parsed), R"({"a":2,"b":{"c":[3]}})");
  auto bad = parse_json("[1,");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), parse_json_strict("[1,").error());
}

TEST(JsonWriters, CompactAndTwoSpacePrettyInDeclaredOrder) {
  // The names are not in alphabetical order: a sorting object type would put alpha first and fail
  // both comparisons.
  Json value = Json::object();
  value["status"] = "downloading";
  value["params"] = Json::object();
  value["params"]["file"] = "game.zip";
  value["list"] = Json::array({1, "two", nullptr});
  value["empty"] = Json::object();
  value["alpha"] = false;
  EXPECT_EQ(to_json_compact(value),
            R"({"status":"downloading","params":{"file":"game.zip"},"list":[1,"two",null],"empty":{},"alpha":false})");
  EXPECT_EQ(to_json_pretty(value),
            "{\n"
            "  \"status\": \"downloading\",\n"
            "  \"params\": {\n"
            "    \"file\": \"game.zip\"\n"
            "  },\n"
            "  \"list\": [\n"
            "    1,\n"
            "    \"two\",\n"
            "    null\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"alpha\": false\n"
            "}");
}

TEST(JsonWriters, InvalidUtf8IsReplacedNotThrown) {
  // The literal is split because the b would otherwise be read as a further hex digit of the
  // escape. The byte FF cannot occur in UTF-8 and becomes U+FFFD, written as EF BF BD.
  Json value = std::string("a\xFF" "b");
  EXPECT_EQ(to_json_compact(value), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(FloatFormatting, ShortestRoundTripWithPointZeroForWholeNumbers) {
  struct Case {
    float value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {15.0f, "15.0"},   {97.5f, "97.5"},   {0.1f, "0.1"},       {0.0f, "0.0"},
      {-0.0f, "-0.0"},   {100.0f, "100.0"}, {1.0f / 3.0f, "0.33333334"}, {12.5f, "12.5"},
      {-2.25f, "-2.25"}, {16777216.0f, "16777216.0"}, {3.4028235e38f, "3.4028235e+38"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json_compact(json_f32(c.value)), c.text) << c.text;
  for (float v : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                  -std::numeric_limits<float>::infinity()}) {
    EXPECT_TRUE(json_f32(v).is_null());
  }
}

TEST(FloatFormatting, ExponentFormsStayValidJsonAndRoundTrip) {
  for (float v : {1e-7f, 1.5e-10f, 1e10f, 6.02e23f, std::numeric_limits<float>::denorm_min(),
                  std::numeric_limits<float>::min(), 0.000123f}) {
    const auto text = to_json_compact(json_f32(v));
    EXPECT_EQ(text.find(".0e"), std::string::npos) << text;
    EXPECT_FALSE(text.ends_with(".0") && text.find_first_of("eE") != std::string::npos) << text;
    auto parsed = parse_json_strict(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error();
    float back = 0;
    std::from_chars(text.data(), text.data() + text.size(), back);
    EXPECT_EQ(back, v) << text;
    EXPECT_EQ(static_cast<float>(parsed->get<double>()), v) << text;
  }
}

TEST(JsonReaders, StringOrFallback) {
  const Json object = Json::parse(R"({"s":"text","n":5})");
  EXPECT_EQ(json_string_or(object, "s"), "text");
  // A number is not turned into text: 5 yields the fallback, just like a missing member.
  EXPECT_EQ(json_string_or(object, "n", "fallback"), "fallback");
  EXPECT_EQ(json_string_or(object, "missing", "fallback"), "fallback");
  // A value that is not an object gives the fallback too instead of throwing.
  EXPECT_EQ(json_string_or(Json::array(), "s", "x"), "x");
}

}  // namespace
}  // namespace core
