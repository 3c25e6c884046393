#include "patcher/transfer/resume.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "support.hpp"

namespace patcher {
namespace {

namespace fs = std::filesystem;
using patcher_test::TempDir;
using patcher_test::tree;
using patcher_test::write_text;

const std::string kUrl = "http://127.0.0.1:1/p.zip";
// Parentheses matter here: braces would make a string of the two characters 64 and 'a' instead of
// 64 times 'a'.
const std::string kDigest(64, 'a');

http::ResponseHead head(long status, http::Headers headers = {}) {
  http::ResponseHead h;
  h.status = status;
  h.headers = std::move(headers);
  return h;
}

TEST(ResumeTest, RecordRoundTripsAndDamagedRecordsAreNone) {
  TempDir dir;
  const fs::path partial = dir / "p.zip.tmp.download";
  const ResumeRecord record{kUrl, kDigest, "\"etag-1\""};
  ASSERT_TRUE(write_resume_record(partial, record).ok());
  EXPECT_EQ(read_resume_record(partial), record);
  // The listing also shows that writing a record neither creates the partial file nor leaves a
  // temporary one behind.
  EXPECT_EQ(tree(dir.path()), std::vector<std::string>{"p.zip.tmp.download.resume"});

  // Each text has one defect. The last is a valid record behind 70000 spaces, which JSON permits,
  // so only a limit on length can reject it.
  const std::pair<const char*, std::string> damaged[] = {
      {"not JSON", "{\"version\":1,"},
      {"another version", R"({"version":2,"url":"u","sha256":"s","validator":"v"})"},
      {"a member missing", R"({"version":1,"url":"u","sha256":"s"})"},
      {"a member of another type", R"({"version":1,"url":"u","sha256":"s","validator":7})"},
      {"too long", std::string(70000, ' ') + R"({"version":1,"url":"u","sha256":"s","validator":"v"})"},
  };
  for (const auto& [name, text] : damaged) {
    write_text(resume_record_path(partial), text);
    EXPECT_FALSE(read_resume_record(partial)) << name;
  }
}

TEST(ResumeTest, ResumesOnlyAMatchingPrefix) {
  struct Case {
    const char* name;
    std::optional<ResumeRecord> record;
    std::optional<std::size_t> partial_bytes;
    std::uint64_t offset;  // 0: from zero, and what lies there is to be discarded
  };
  const ResumeRecord good{kUrl, kDigest, "\"etag-1\""};
  const Case cases[] = {
      {"matching record", good, 300, 300},
      {"digest in other letter case", ResumeRecord{kUrl, std::string(64, 'A'), "\"e\""}, 300, 300},
      {"no record", std::nullopt, 300, 0},
      {"another URL", ResumeRecord{kUrl + "?v=2", kDigest, "\"e\""}, 300, 0},
      {"another digest (a new manifest)", ResumeRecord{kUrl, std::string(64, 'b'), "\"e\""}, 300, 0},
      {"no validator", ResumeRecord{kUrl, kDigest, ""}, 300, 0},
      {"validator with a line break", ResumeRecord{kUrl, kDigest, "\"e\"\r\nCookie: x"}, 300, 0},
      {"empty partial file", good, 0, 0},
      {"partial file complete: only its digest to check", good, 1000, 1000},
      {"partial file longer than the package", good, 1200, 0},
      {"no partial file", good, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path partial = dir / "p.zip.tmp.download";
    if (c.record) {
      ASSERT_TRUE(write_resume_record(partial, *c.record).ok());
    }
    if (c.partial_bytes) write_text(partial, std::string(*c.partial_bytes, 'x'));
    const auto before = tree(dir.path());
    const ResumePlan plan = plan_resume(partial, kUrl, kDigest, 1000);
    EXPECT_EQ(plan.offset, c.offset) << c.name;
    EXPECT_EQ(plan.complete, c.offset == 1000) << c.name;
    EXPECT_EQ(tree(dir.path()), before) << c.name << ": planning changes nothing";
    EXPECT_EQ(plan.discard, c.offset == 0 && !before.empty()) << c.name;
    if (c.offset > 0) {
      EXPECT_EQ(plan.validator, c.record->validator) << c.name;
      const std::string range = "bytes=" + std::to_string(c.offset) + "-";
      EXPECT_EQ(resume_headers(plan), (http::Headers{{"Range", range}, {"If-Range", c.record->validator}}));
    } else {
      EXPECT_TRUE(resume_headers(plan).empty()) << c.name;
    }
  }
}

// Only a regular file at the partial's own name is continued; a link (to a prefix that would
// otherwise match), a FIFO or a folder there is to be discarded, and discarding it leaves what a
// link names alone.
TEST(ResumeTest, OnlyRegularFilesAreContinued) {
  const ResumeRecord good{kUrl, kDigest, "\"etag-1\""};
  const std::pair<const char*, std::function<void(const fs::path&, const fs::path&)>> cases[] = {
      {"partial is a link", [](const fs::path& partial, const fs::path& outside) { fs::create_symlink(outside, partial); }},
      {"partial is a FIFO", [](const fs::path& partial, const fs::path&) { ASSERT_EQ(::mkfifo(partial.c_str(), 0600), 0); }},
      {"partial is a folder", [](const fs::path& partial, const fs::path&) { write_text(partial / "inside", "x"); }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    TempDir dir, elsewhere;
    const fs::path partial = dir / "p.zip.tmp.download";
    const fs::path outside = elsewhere / "prefix";
    write_text(outside, std::string(300, 'x'));
    ASSERT_TRUE(write_resume_record(partial, good).ok());
    make(partial, outside);
    const auto before = tree(dir.path());
    const ResumePlan plan = plan_resume(partial, kUrl, kDigest, 1000);
    EXPECT_EQ(plan.offset, 0u);
    EXPECT_TRUE(plan.discard);
    EXPECT_EQ(tree(dir.path()), before);
    discard_partial(partial);
    EXPECT_TRUE(tree(dir.path()).empty());
    EXPECT_EQ(patcher_test::read_text(outside), std::string(300, 'x'));
  }
  // A record that is a link or a FIFO is no record (and reading it does not wait for a writer).
  TempDir dir;
  const fs::path partial = dir / "p.zip.tmp.download";
  ASSERT_TRUE(write_resume_record(dir / "elsewhere", good).ok());
  fs::create_symlink(resume_record_path(dir / "elsewhere"), resume_record_path(partial));
  EXPECT_FALSE(read_resume_record(partial));
  fs::remove(resume_record_path(partial));
  ASSERT_EQ(::mkfifo(resume_record_path(partial).c_str(), 0600), 0);
  EXPECT_FALSE(read_resume_record(partial));
}

TEST(ResumeTest, PartialsOfOtherDownloadsAreDiscarded) {
  TempDir dir;
  for (const char* name : {"Talvex-1.1.zip.tmp.download", "Talvex-1.1.zip.tmp.download.resume", "Talvex-1.0.zip.tmp.download",
                           "Talvex-1.0.zip.tmp.download.resume", "minimap.zip.tmp.download", "version.json.tmp.download",
                           "version.json", "notes.resume", "chunks.tmp.download/kept"}) {
    write_text(dir / name, "x");
  }
  // A kept partial keeps its record too. Other files go only if they end in .tmp.download or
  // .tmp.download.resume, so notes.resume stays, and so does a folder whose name ends that way,
  // with its contents.
  discard_partials_except(dir.path(), {dir / "Talvex-1.1.zip.tmp.download", dir / "minimap.zip.tmp.download"});
  EXPECT_EQ(tree(dir.path()), (std::vector<std::string>{"Talvex-1.1.zip.tmp.download", "Talvex-1.1.zip.tmp.download.resume",
                                                        "chunks.tmp.download", "chunks.tmp.download/kept",
                                                        "minimap.zip.tmp.download", "notes.resume", "version.json"}));
}

TEST(ResumeTest, ClassifiesTheAnswer) {
  const ResumePlan resumed{300, "\"e\""};
  const ResumePlan fresh{};
  struct Case {
    const char* name;
    const ResumePlan& plan;
    http::ResponseHead answer;
    ResumeAnswer expected;
  };
  // A 206 may be appended only if it starts at offset 300 and runs to byte 999, with a total of
  // 1000 or "*". A 200 carries the whole file whatever was asked for. A 416 leads to a retry from
  // zero only if the request had an offset; otherwise the retry would repeat the same request.
  const Case cases[] = {
      {"the rest", resumed, head(206, {{"Content-Range", "bytes 300-999/1000"}}), ResumeAnswer::Append},
      {"the rest, total unknown", resumed, head(206, {{"content-range", "bytes 300-999/*"}}), ResumeAnswer::Append},
      {"range ignored or file changed", resumed, head(200), ResumeAnswer::WholeBody},
      {"another start", resumed, head(206, {{"Content-Range", "bytes 0-999/1000"}}), ResumeAnswer::RetryFromZero},
      {"not to the end", resumed, head(206, {{"Content-Range", "bytes 300-500/1000"}}), ResumeAnswer::RetryFromZero},
      {"another total", resumed, head(206, {{"Content-Range", "bytes 300-1099/1100"}}), ResumeAnswer::RetryFromZero},
      {"no Content-Range", resumed, head(206), ResumeAnswer::RetryFromZero},
      {"malformed Content-Range", resumed, head(206, {{"Content-Range", "bytes 300-x/1000"}}),
       ResumeAnswer::RetryFromZero},
      {"range not satisfiable", resumed, head(416), ResumeAnswer::RetryFromZero},
      {"not found", resumed, head(404), ResumeAnswer::NotResumable},
      {"from zero", fresh, head(200), ResumeAnswer::WholeBody},
      {"from zero, an error", fresh, head(416), ResumeAnswer::NotResumable},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_resume_answer(c.plan, c.answer, 1000), c.expected) << c.name;
}

// If-Range needs a strong validator, so a W/ tag is passed over in favour of the date. With
// neither, the result is empty, and plan_resume turns down a record with an empty validator.
TEST(ResumeTest, ValidatorIsAStrongETagElseLastModified) {
  const std::string modified = "Sun, 20 Dec 2026 10:00:00 GMT";
  EXPECT_EQ(resume_validator(head(200, {{"ETag", "\"abc\""}, {"Last-Modified", modified}})), "\"abc\"");
  EXPECT_EQ(resume_validator(head(200, {{"ETag", "W/\"abc\""}, {"Last-Modified", modified}})), modified);
  EXPECT_EQ(resume_validator(head(200, {{"last-modified", modified}})), modified);
  EXPECT_EQ(resume_validator(head(200, {{"ETag", "W/\"abc\""}})), "");
  EXPECT_EQ(resume_validator(head(200)), "");
}

}  // namespace
}  // namespace patcher
