#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "patcher/manifest/models.hpp"

namespace patcher {
namespace {

// Four string members and none of the optional ones, so whatever else the parsed record holds is a
// default.
constexpr const char* kMinimalManifest =
    R"({"schema_version":"1","game_version":"1.4.2","tag":"v1.4.2","published_at":"2025-01-01T00:00:00Z"})";

TEST(RemoteManifestTest, OptionalMembersDefault) {
  auto m = parse_remote_manifest(kMinimalManifest);
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->game_version, "1.4.2");
  EXPECT_EQ(m->tag, "v1.4.2");
  EXPECT_FALSE(m->is_prerelease);
  EXPECT_TRUE(m->releases.empty());
  EXPECT_TRUE(m->modules.empty());
}

TEST(RemoteManifestTest, ReadsNestedRecordsAndSkipsUnknownKeys) {
  auto m = parse_remote_manifest(R"({
    "schema_version":"2","game_version":"1.0.0","tag":"t","published_at":"p","is_prerelease":true,"extra":[1,2],
    "releases":{"macos-arm64":{"file_name":"g.zip","url":"http://x/g.zip","sha256":"AB","size_bytes":18446744073709551615,"x":1}},
    "modules":{"sprites":{"sha256":"s","base_url":"http://x/s","catalog_url":"c","appearances_url":"a"},
               "minimap":{"size_bytes":5,"zip_url":"z","manifest_url":"m"},"future":{}}})");
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_TRUE(m->is_prerelease);
  const ReleaseTarget& r = m->releases.at("macos-arm64");
  EXPECT_EQ(r.file_name, "g.zip");
  // This is 2^64 - 1. A reader that went through a double would round it, so the number has to be
  // read as an unsigned integer.
  EXPECT_EQ(r.size_bytes, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(m->modules.at("sprites").base_url, "http://x/s");
  EXPECT_EQ(m->modules.at("minimap").size_bytes, 5u);
  EXPECT_EQ(m->modules.at("minimap").manifest_url, "m");
  // An absent member stays empty and does not become an empty string, so callers can tell the two
  // apart.
  EXPECT_FALSE(m->modules.at("minimap").sha256.has_value());
  // The module named future counts although its object is empty: module names are not checked
  // against a list, and an empty module is valid.
  EXPECT_EQ(m->modules.size(), 3u);
}

TEST(RemoteManifestTest, RejectsBadDocuments) {
  struct Case {
    const char* json;
    // A part of the message is enough to match. An empty part is found in any text, so such a row
    // checks only that the document is refused.
    const char* error_part;
  };
  // Errors inside nested records carry the whole path, such as releases.macos-arm64.size_bytes, so
  // the faulty entry can be found in a long manifest. A size has to be a whole, non-negative
  // number: -1 and 1.5 are both refused.
  const Case cases[] = {
      {R"({"schema_version":"1","game_version":"1","published_at":"p"})", "'tag'"},
      {R"({"published_at":"p"})", "'schema_version'"},  // the first missing key in table order
      {R"({"schema_version":"1","game_version":"1","tag":"t","published_at":"p","tag":"u"})", "duplicate member 'tag'"},
      {R"({"schema_version":1,"game_version":"1","tag":"t","published_at":"p"})", "'schema_version'"},
      {R"({"schema_version":"1","game_version":"1","tag":"t","published_at":"p","is_prerelease":"no"})",
       "'is_prerelease'"},
      {R"({"schema_version":"1","game_version":"1","tag":"t","published_at":"p",
           "releases":{"macos-arm64":{"file_name":"a","url":"u","sha256":"s"}}})",
       "'releases.macos-arm64.size_bytes'"},
      {R"({"schema_version":"1","game_version":"1","tag":"t","published_at":"p",
           "releases":{"macos-arm64":{"file_name":"a","url":"u","sha256":"s","size_bytes":-1}}})",
       "size_bytes"},
      {R"({"schema_version":"1","game_version":"1","tag":"t","published_at":"p","modules":{"sprites":{"size_bytes":1.5}}})",
       "'modules.sprites.size_bytes'"},
      {R"({"schema_version":"1","game_version":"1","tag":"t","published_at":"p"} x)", ""},
      {R"([])", "expected an object"},
  };
  for (const auto& c : cases) {
    auto m = parse_remote_manifest(c.json);
    ASSERT_FALSE(m.ok()) << c.json;
    EXPECT_NE(m.error().find(c.error_part), std::string::npos) << c.json << " -> " << m.error();
  }
}

TEST(CatalogTest, SizeAliasAndOptionalMembers) {
  auto entries = parse_catalog(R"([
    {"type":"sprite","file":"a.png","size":1200},
    {"type":"sprite","file":"b.png","size_bytes":7,"sha256":"ab","spritetype":1,"firstspriteid":2,"lastspriteid":4294967295},
    {"type":"appearances","file":"x"}])");
  ASSERT_TRUE(entries.ok()) << entries.error();
  ASSERT_EQ(entries->size(), 3u);
  // The member size is accepted as another name for size_bytes and fills the same field.
  EXPECT_EQ((*entries)[0].size_bytes, 1200u);
  EXPECT_EQ((*entries)[1].size_bytes, 7u);
  // The largest 32-bit value still fits; one more, 4294967296, is refused in the next test and not
  // wrapped to 0.
  EXPECT_EQ((*entries)[1].lastspriteid, 4294967295u);
  // An unknown size stays empty and is not reported as 0 bytes.
  EXPECT_FALSE((*entries)[2].size_bytes.has_value());
  EXPECT_FALSE((*entries)[2].sha256.has_value());
}

TEST(CatalogTest, RejectsBadEntries) {
  // The first row is read again below for its error text, so it has to stay first.
  const char* cases[] = {
      R"([{"type":"sprite","file":"a","size":1,"size_bytes":1}])",  // alias and name together
      R"([{"type":"sprite"}])",
      R"([{"type":"sprite","file":"a","firstspriteid":4294967296}])",
      R"([{"type":"sprite","file":"a","file":"b"}])",
      R"({"type":"sprite","file":"a"})",
  };
  for (const char* json : cases) EXPECT_FALSE(parse_catalog(json).ok()) << json;
  auto both = parse_catalog(cases[0]);
  // The alias and the real name count as the same member, so giving both is reported as a
  // duplicate, not settled by letting one win.
  EXPECT_NE(both.error().find("duplicate"), std::string::npos) << both.error();
}

// Catalogs are read element by element; the answers are those of reading the whole document.
TEST(CatalogTest, ElementReadingAnswersAsTheWholeDocument) {
  // The names hold brackets, commas and an escaped quote, so a reader that looks for the end of an
  // element must skip strings. In the third name the backslash is itself escaped, so the quote
  // after it does end the string.
  auto tricky = parse_catalog(R"( [ {"type":"sprite","file":"a,]}\"[{"} ,
    {"type":"x","file":"b","extra":[1,{"k":"]"},[]]} , {"type":"sprite","file":"c\\"}] )");
  ASSERT_TRUE(tricky.ok()) << tricky.error();
  ASSERT_EQ(tricky->size(), 3u);
  EXPECT_EQ((*tricky)[0].file, "a,]}\"[{");
  EXPECT_EQ((*tricky)[1].file, "b");
  EXPECT_EQ((*tricky)[2].file, "c\\");
  EXPECT_TRUE(parse_catalog(" [ ] ").value().empty());

  struct Case {
    const char* json;
    std::string error;  // a trailing "*" matches any rest
  };
  // The second row has a wrong type in its first element and no closing bracket, and the syntax
  // error wins. A wrong type therefore cannot be reported until the rest of the text has been
  // looked through. Among wrong entries the first one wins, counted from 0: [1].file is reported
  // although the element after it is bad too.
  const Case cases[] = {
      // A later duplicate member is a reading error of the document; it wins over an earlier bad entry.
      {R"([{"type":"sprite","file":1},{"type":"sprite","file":"a","file":"b"}])", "duplicate member 'file'"},
      {R"([{"type":"sprite","file":1},{"type":"sprite","file":"a"})", "syntax error while parsing *"},
      {R"([{"type":"sprite","file":"a"}}])", "syntax error while parsing *"},
      {R"([{"type":"sprite","file":"a"},])", "syntax error while parsing *"},
      {R"([{"type":"sprite","file":"a"} {"type":"sprite","file":"b"}])", "syntax error while parsing *"},
      {R"([{"type":"sprite","file":"a"}] [])", "syntax error while parsing *"},
      {R"([{"type":"sprite","file":"a\"}])", "syntax error while parsing *"},
      {R"([{"type":"sprite","file":"a"},{"type":"sprite","file":1},{"file":2}])",
       "invalid type for member '[1].file': expected a string, got number"},
      {R"({"type":"sprite"})", "invalid type for 'document': expected an array, got object"},
  };
  for (const auto& c : cases) {
    auto result = parse_catalog(c.json);
    ASSERT_FALSE(result.ok()) << c.json;
    if (c.error.ends_with("*")) {
      // The star is cut off and just as many characters of the message are compared. A shorter
      // message is no problem for substr and simply fails the comparison.
      EXPECT_EQ(result.error().substr(0, c.error.size() - 1), c.error.substr(0, c.error.size() - 1)) << c.json;
    } else {
      EXPECT_EQ(result.error(), c.error) << c.json;
    }
  }
}

// Turns either outcome into one text, so a single comparison covers the number of entries, their
// order, their fields and the error message. An absent optional member becomes a dash, as in
// sprite|a/b.png|-|-|-|AB|12.
std::string describe(const core::Result<std::vector<CatalogFileEntry>, std::string>& result) {
  if (!result) return "error: " + result.error();
  std::string out;
  auto number = [](const auto& n) { return n ? std::to_string(*n) : std::string("-"); };
  for (const CatalogFileEntry& e : *result) {
    out += e.type + "|" + e.file + "|" + number(e.spritetype) + "|" + number(e.firstspriteid) + "|" +
           number(e.lastspriteid) + "|" + e.sha256.value_or("-") + "|" + number(e.size_bytes) + "\n";
  }
  return out;
}

// Everyday elements are read without a tree; each must read exactly as the tree reader reads it.
// An escaped unknown key in front sends the same element through the tree reader.
TEST(CatalogTest, PlainElementsReadAsTheTreeReaderReadsThem) {
  // Elements that must be refused belong here as much as valid ones, because the error text has to
  // agree too. The list is also used by position further down, so a new element should go at the
  // end.
  const std::string elements[] = {
      R"({"type":"sprite","file":"a/b.png","size_bytes":12,"sha256":"AB"})",
      "{ \"type\" : \"sprite\" ,\n\t\"file\":\"x\" }",
      R"({"type":"sprite","file":"x","size":5})",
      R"({"type":"sprite","file":"x","sha256":null,"size_bytes":null,"spritetype":null,"size":3})",
      R"({"type":"t","file":"f","area":3,"flag":true,"none":null,"s":"v","off":false,"spritetype":0})",
      R"({"type":"sprite","file":"x","firstspriteid":4294967295,"lastspriteid":4294967296})",
      R"({"type":"sprite","file":"x","size_bytes":18446744073709551615})",
      R"({"type":"sprite","file":"x","size_bytes":18446744073709551616})",
      R"({"type":"sprite","file":"x","size_bytes":-1})",
      R"({"type":"sprite","file":"x","size_bytes":1.5})",
      R"({"type":"sprite","file":"x","size_bytes":1e3})",
      R"({"type":"sprite","file":"x","size_bytes":"1"})",
      R"({"type":"sprite","file":"x","size":1,"size_bytes":1})",
      R"({"type":"sprite","file":"x","file":"y"})",
      R"({"type":"sprite","file":"x","u":1,"u":2})",
      R"({"type":"sprite"})",
      R"({"type":null,"file":"x"})",
      R"({"type":"sprite","file":7})",
      R"({"type":"sprite","file":"a\/b","sha256":"\u0041"})",
      "{\"type\":\"sprite\",\"file\":\"\xc3\xa4.png\"}",
      R"({"type":"sprite","file":"x","extra":[1,{"k":"}"}]})",
      R"({"type":"sprite","file":"x","a":1,"b":1,"c":1,"d":1,"e":1,"f":1,"g":1,"h":1,"i":1})",
  };
  for (const std::string& element : elements) {
    const std::string through_tree = "{\"\\u0071\":0," + element.substr(1);
    EXPECT_EQ(describe(parse_catalog("[" + element + "]")), describe(parse_catalog("[" + through_tree + "]")))
        << element;
  }
  // Several elements and spacing between them, the plain and the other kind mixed.
  const std::string mixed = " [ " + elements[0] + " ,\n" + elements[20] + "," + elements[2] + " ] ";
  // Element 20 holds a nested array and sits between two plain ones, so its entry has to come out
  // in the middle. Its extra member leaves no trace in the result.
  EXPECT_EQ(describe(parse_catalog(mixed)),
            "sprite|a/b.png|-|-|-|AB|12\nsprite|x|-|-|-|-|-\nsprite|x|-|-|-|-|5\n");
}

// A large catalog is read in parts on several threads; whatever the text, the answer is the one of
// reading it on one thread: parts that start inside a string (names holding ", {"), elements only
// the tree reader takes, errors late in the document, other spacing.
TEST(CatalogTest, ReadingInPartsAnswersAsOneThread) {
  // Builds a catalog of count entries, with the separator and the names chosen by the case.
  auto catalog = [](std::size_t count, const std::string& separator, const std::function<std::string(std::size_t)>& name) {
    std::string json = "[";
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) json += separator;
      // The size is the entry's own index and the digest repeats a hex digit that changes from
      // entry to entry, so a lost, repeated or swapped entry changes the text that describe gives.
      json += R"({"type":"sprite","file":")" + name(i) + R"(","size_bytes":)" + std::to_string(i) + R"(,"sha256":")" +
              std::string(64, "0123456789abcdef"[i % 16]) + "\"}";
    }
    return json + "]";
  };
  const auto plain = [](std::size_t i) { return "sprites/s" + std::to_string(i / 1000) + "/sprite-" + std::to_string(i) + ".bin"; };
  const std::size_t n = 12000;  // about 1.6 MB: several parts
  std::string late_error = catalog(n, ",", plain);
  // The search from the end finds the last entry. The 13 characters of the key are replaced so
  // that the size becomes the string x and the old number becomes the value of an unknown member:
  // the text remains valid JSON with one wrong type near its end.
  late_error.replace(late_error.rfind(R"("size_bytes":)"), 13, R"("size_bytes":"x",)" R"("unused":)");
  std::string escaped = catalog(n, ",", plain);
  // Replaces the six letters of sprite in one name by a spelling with an escaped i, so the name
  // decodes to the same text but its element is no longer a plain one.
  escaped.replace(escaped.find("sprite-6000"), 6, "spr\\u0069te");
  const std::pair<const char*, std::string> cases[] = {
      {"plain", catalog(n, ",", plain)},
      {"spaced", " \n" + catalog(n, " ,\n  ", plain) + "\n"},
      {"names that look like element starts", catalog(n, ", ", [](std::size_t i) { return "a, {b}, {" + std::to_string(i); })},
      {"an escape in the middle", escaped},
      {"a wrong type late", late_error},
      {"cut short", catalog(n, ",", plain).substr(0, 1'000'000)},
  };
  for (const auto& [name, json] : cases) {
    // Reading without a thread count gives the reference. Failures are compared as well, since
    // describe turns an error into text.
    const std::string alone = describe(parse_catalog(json));
    EXPECT_EQ(describe(parse_catalog(json, 8)), alone) << name;
    EXPECT_EQ(describe(parse_catalog(json, 3)), alone) << name;
  }
  // The loop would also pass if both readings failed in the same way; this line shows that the
  // plain catalog is read and that none of its entries is missing.
  EXPECT_EQ(parse_catalog(catalog(n, ",", plain), 8).value().size(), n);
}

TEST(PatchProgressTest, SerialisesSixKeysWithoutOptionalMembers) {
  PatchProgress p;
  p.status = "downloading";
  p.progress_pct = 15;
  p.downloaded_bytes = 3;
  p.total_bytes = 18446744073709551615u;
  p.current_file = "a \"b\".zip";
  p.message = "m";
  EXPECT_EQ(core::to_json_compact(to_json(p)),
            R"({"status":"downloading","progress_pct":15.0,"downloaded_bytes":3,"total_bytes":18446744073709551615,)"
            R"("current_file":"a \"b\".zip","message":"m"})");
}

TEST(PatchProgressTest, SerialisesOptionalMembersInOrderWithSortedParams) {
  PatchProgress p;
  p.status = "error";
  p.progress_pct = 97.5f;
  p.message = "Update error: x";
  p.phase_key = "k";
  p.error_code = "io_error";
  p.params = PatchProgress::params_from<3>({{{"totalMb", "2.0"}, {"downloadedMb", "1.0"}, {"percent", "50"}}});
  EXPECT_EQ(core::to_json_compact(to_json(p)),
            R"({"status":"error","progress_pct":97.5,"downloaded_bytes":0,"total_bytes":0,"current_file":"",)"
            R"("message":"Update error: x","phase_key":"k","error_code":"io_error",)"
            R"("params":{"downloadedMb":"1.0","percent":"50","totalMb":"2.0"}})");
}

TEST(PatchProgressTest, FloatForms) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {{0.0f, "0.0"}, {100.0f, "100.0"}, {23.9f, "23.9"}, {95.75f, "95.75"},
                        {std::nanf(""), "null"}, {std::numeric_limits<float>::infinity(), "null"}};
  for (const auto& c : cases) {
    PatchProgress p;
    p.progress_pct = c.value;
    const std::string json = core::to_json_compact(to_json(p));
    EXPECT_NE(json.find(std::string("\"progress_pct\":") + c.text + ","), std::string::npos) << json;
  }
}

TEST(PatcherErrorTest, CodesTextsAndParams) {
  struct Case {
    PatcherError error;
    const char* code;
    const char* display;
    // Lists the parameters besides detail, which the loop adds because it is expected for each
    // error.
    std::map<std::string, std::string> extra;
  };
  // The two digests of a checksum mismatch appear in the text but not as parameters. The
  // 5000000000 bytes exceed 32 bits, so a narrower count would show up here; as parameters, byte
  // counts are strings.
  const Case cases[] = {
      {PatcherError::io("Permission denied"), "io_error", "I/O error: Permission denied", {}},
      {PatcherError::network("refused"), "network_error", "Network error: refused", {}},
      {PatcherError::json("bad"), "json_error", "JSON serialization error: bad", {}},
      {PatcherError::checksum_mismatch("g.zip", "aa", "bb"), "checksum_mismatch",
       "Checksum mismatch for g.zip: expected aa, got bb", {{"file", "g.zip"}}},
      {PatcherError::platform_not_found("macos-arm64"), "platform_not_found",
       "Target platform macos-arm64 not found in remote manifest", {{"platform", "macos-arm64"}}},
      {PatcherError::extraction("CRC error"), "extraction_error", "Archive extraction error: CRC error", {}},
      {PatcherError::invalid_manifest("x"), "invalid_manifest", "Invalid manifest format: x", {}},
      {PatcherError::insufficient_disk_space("/games/Talvex", 5000000000, 1234), "insufficient_disk_space",
       "Insufficient disk space in /games/Talvex: 5000000000 bytes needed, 1234 bytes free",
       {{"folder", "/games/Talvex"}, {"needed_bytes", "5000000000"}, {"free_bytes", "1234"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.command_error(), std::string(c.code) + ": " + c.display);
    auto expected = c.extra;
    // The detail parameter repeats the display text without the code; command_error puts the code
    // in front of that same text.
    expected["detail"] = c.display;
    EXPECT_EQ(c.error.error_params(), expected) << c.code;
  }
}

TEST(PatcherErrorTest, ErrorRecord) {
  const PatchProgress p = error_progress(PatcherError::platform_not_found("macos-arm64"));
  EXPECT_EQ(core::to_json_compact(to_json(p)),
            R"({"status":"error","progress_pct":0.0,"downloaded_bytes":0,"total_bytes":0,"current_file":"",)"
            R"("message":"Update error: Target platform macos-arm64 not found in remote manifest",)"
            R"("error_code":"platform_not_found","params":{"detail":"Target platform macos-arm64 not found in remote )"
            R"(manifest","platform":"macos-arm64"}})");
}

}  // namespace
}  // namespace patcher
