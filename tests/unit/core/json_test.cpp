#include "core/json.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

namespace core {
namespace {

// The text nlohmann's own parser gives for a document it refuses.
std::string reader_error(std::string_view text) {
  try {
    const auto ignored = nlohmann::json::parse(text);
    (void)ignored;
  } catch (const nlohmann::json::parse_error& e) {
    return e.what();
  }
  return {};
}

TEST(StrictJson, RefusesAMemberGivenTwiceAtAnyDepth) {
  for (const char* text : {R"({"a":1,"a":2})", R"({"outer":{"x":true,"y":null,"x":false}})",
                           R"([{"k":"v"},{"k":"v","k":"w"}])"}) {
    auto parsed = parse_json_strict(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_NE(parsed.error().find("duplicate"), std::string::npos) << parsed.error();
  }
  // The same name in different objects is fine.
  auto ok = parse_json_strict(R"([{"k":1},{"k":2,"sub":{"k":3}}])");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)[1]["sub"]["k"], 3);
}

TEST(StrictJson, TrailingTextIsAnErrorWithTheReadersText) {
  for (const char* text : {R"({"a":1} x)", R"({"a":1}{})", "[1,2]]", "1 2", "{\"a\":1,}", "", "   ", "{\"a\":"}) {
    auto parsed = parse_json_strict(text);
    ASSERT_FALSE(parsed) << text;
    const auto expected = reader_error(text);
    ASSERT_FALSE(expected.empty()) << text;
    EXPECT_EQ(parsed.error(), expected) << text;
  }
  auto blanks = parse_json_strict(" {\"a\":[1,2.5,\"s\",null,true]} \r\n\t");
  ASSERT_TRUE(blanks) << blanks.error();
  EXPECT_EQ((*blanks)["a"][1], 2.5);
}

TEST(StrictJson, KeepsDocumentOrderAndScalars) {
  auto parsed = parse_json_strict(R"({"z":1,"a":{"y":-2,"b":18446744073709551615},"m":"\u00e4"})");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(to_json_compact(*parsed), "{\"z\":1,\"a\":{\"y\":-2,\"b\":18446744073709551615},\"m\":\"\xC3\xA4\"}");
}

TEST(LenientJson, LastDuplicateWinsAndErrorsAreTheReaders) {
  auto parsed = parse_json(R"({"a":1,"a":2})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["a"], 2);
  auto bad = parse_json("[1,");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), reader_error("[1,"));
}

TEST(JsonWriters, CompactAndTwoSpacePrettyInDeclaredOrder) {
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
  for (const auto& c : cases) {
    EXPECT_EQ(format_f32(c.value), c.text) << c.text;
    EXPECT_EQ(to_json_compact(json_f32(c.value)), c.text) << c.text;
  }
  for (float v : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                  -std::numeric_limits<float>::infinity()}) {
    EXPECT_EQ(format_f32(v), "null");
    EXPECT_TRUE(json_f32(v).is_null());
  }
}

TEST(FloatFormatting, ExponentFormsStayValidJsonAndRoundTrip) {
  for (float v : {1e-7f, 1.5e-10f, 1e10f, 6.02e23f, std::numeric_limits<float>::denorm_min(),
                  std::numeric_limits<float>::min(), 0.000123f}) {
    const auto text = format_f32(v);
    EXPECT_EQ(text.find(".0e"), std::string::npos) << text;
    EXPECT_FALSE(text.ends_with(".0") && text.find_first_of("eE") != std::string::npos) << text;
    auto parsed = parse_json_strict(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error();
    float back = 0;
    std::from_chars(text.data(), text.data() + text.size(), back);
    EXPECT_EQ(back, v) << text;
    EXPECT_EQ(static_cast<float>(parsed->get<double>()), v) << text;
    EXPECT_EQ(to_json_compact(json_f32(v)), text);
  }
}

TEST(JsonReaders, StringOrFallback) {
  const Json object = Json::parse(R"({"s":"text","n":5})");
  EXPECT_EQ(json_string_or(object, "s"), "text");
  EXPECT_EQ(json_string_or(object, "n", "fallback"), "fallback");
  EXPECT_EQ(json_string_or(object, "missing", "fallback"), "fallback");
  EXPECT_EQ(json_string_or(Json::array(), "s", "x"), "x");
}

}  // namespace
}  // namespace core
