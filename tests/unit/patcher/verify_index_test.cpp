#include "patcher/check/verify_index.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "core/crypto.hpp"
#include "support.hpp"

namespace patcher {
namespace {

using patcher_test::read_text;
using patcher_test::TempDir;
using patcher_test::tree;
using patcher_test::write_text;

const std::string kDigestA(64, 'a');
const std::string kDigestB = core::sha256_hex("b");
constexpr std::int64_t kLongAfter = 1'900'000'000'000'000'000;  // later than every other stamp

// Takes the fields in the order size, mtime, ctime, inode. Both times are plain nanosecond counts,
// so swapping them would still compile.
FileStamp stamp(std::uint64_t size, std::int64_t mtime, std::int64_t ctime, std::uint64_t inode) {
  return {size, mtime, ctime, inode};
}

VerifyIndex two_entries() {
  VerifyIndex index;
  EXPECT_TRUE(index.record("talvex", stamp(10, 1'700'000'000'123'456'789, 1'700'000'001'000'000'001, 42), kDigestA));
  EXPECT_TRUE(index.record("assets/with space/s.png", stamp(0, -5, 7, 9), kDigestB));
  return index;
}

TEST(VerifyIndexTest, SavedEntriesAreTrustedOnlyWhileEveryStatFieldMatches) {
  TempDir dir;
  ASSERT_TRUE(two_entries().save(dir.path()).ok());
  EXPECT_EQ(tree(dir.path()), std::vector<std::string>{".verify_index"});  // no temporary file left
  VerifyIndex first_load = VerifyIndex::load(dir.path());
  VerifyIndex loaded = std::move(first_load);  // its entries point into the loaded text, which moves along
  ASSERT_EQ(loaded.size(), 2u);

  const FileStamp recorded = stamp(10, 1'700'000'000'123'456'789, 1'700'000'001'000'000'001, 42);
  EXPECT_EQ(loaded.trusted_digest("talvex", recorded), std::optional<std::string_view>(kDigestA));
  EXPECT_EQ(loaded.trusted_digest("assets/with space/s.png", stamp(0, -5, 7, 9)),
            std::optional<std::string_view>(kDigestB));
  const std::pair<const char*, std::function<void(FileStamp&)>> changes[] = {
      {"size", [](FileStamp& s) { s.size += 1; }},
      {"mtime by 1 ns", [](FileStamp& s) { s.mtime_ns += 1; }},
      {"ctime by 1 ns", [](FileStamp& s) { s.ctime_ns -= 1; }},
      {"inode", [](FileStamp& s) { s.inode = 43; }},
  };
  for (const auto& [name, change] : changes) {
    FileStamp now = recorded;
    change(now);
    EXPECT_FALSE(loaded.trusted_digest("talvex", now)) << name;
  }
  EXPECT_FALSE(loaded.trusted_digest("other", recorded));

  // Only a real change makes the index worth writing again.
  EXPECT_FALSE(loaded.modified());
  loaded.record("talvex", recorded, kDigestA);
  loaded.forget("not there");
  EXPECT_FALSE(loaded.modified());
  loaded.record("talvex", recorded, kDigestB);
  EXPECT_TRUE(loaded.modified());
}

TEST(VerifyIndexTest, ForeignOrDamagedIndexIsNoIndex) {
  const std::string good = two_entries().serialize();
  ASSERT_TRUE(VerifyIndex::parse(good));
  // The text is a version line, one line per record and a trailer starting with "end ", so the
  // first record begins just after the first line break.
  const std::size_t first_record = good.find('\n') + 1;
  // Works on a copy, because std::string::replace changes the string it is called on and `good` is
  // needed for each case.
  auto replaced = [&](std::size_t at, std::size_t length, std::string with) {
    return std::string(good).replace(at, length, with);
  };
  // The digit case is sure to change the byte: a 9 becomes 8 and anything else becomes 9. The line
  // still looks well formed, so the refusal has to come from the digest in the trailer.
  const std::pair<const char*, std::string> damaged[] = {
      {"empty", ""},
      {"another version", replaced(0, good.find('\n'), "talvex-verify-index 2")},
      {"trailer missing", good.substr(0, good.rfind("end "))},
      {"cut mid-line", good.substr(0, good.size() - 10)},
      {"a digit changed", replaced(first_record, 1, good[first_record] == '9' ? "8" : "9")},
      {"a line added after the trailer", good + "1 1 1 1 " + kDigestA + " x\n"},
      {"no final line break", good.substr(0, good.size() - 1)},
  };
  for (const auto& [name, text] : damaged) EXPECT_FALSE(VerifyIndex::parse(text)) << name;

  TempDir dir;
  // load has no separate failure result: a missing file and a damaged one both give an empty
  // index.
  EXPECT_EQ(VerifyIndex::load(dir.path()).size(), 0u);  // missing
  // Half of the text has lost its trailer.
  write_text(dir / ".verify_index", good.substr(0, good.size() / 2));
  EXPECT_EQ(VerifyIndex::load(dir.path()).size(), 0u);
}

// An entry whose file changed no earlier than the index was written may have changed again in the
// same clock tick without its times showing it: it is read again, however little time has passed.
TEST(VerifyIndexTest, RacilyCleanEntriesAreNotTrusted) {
  VerifyIndex index;
  const std::int64_t written = 1'800'000'000'000'000'000;
  const FileStamp old_stamp = stamp(1, written - 1, written - 1, 1);
  const FileStamp same_mtime = stamp(1, written, written - 1, 2);
  const FileStamp later_ctime = stamp(1, written - 1, written + 1, 3);
  for (const auto& [path, at] : {std::pair{"old", old_stamp}, {"same-m", same_mtime}, {"later-c", later_ctime}}) {
    EXPECT_TRUE(index.record(path, at, kDigestA));
  }
  EXPECT_FALSE(index.record("line\nbreak", old_stamp, kDigestA));
  EXPECT_FALSE(index.record("bad-digest", old_stamp, "ABC"));
  const auto loaded = VerifyIndex::parse(index.serialize(), written);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->size(), 3u);
  EXPECT_TRUE(loaded->trusted_digest("old", old_stamp));
  EXPECT_FALSE(loaded->trusted_digest("same-m", same_mtime));
  EXPECT_FALSE(loaded->trusted_digest("later-c", later_ctime));
  // Read again and found the same, such an entry is saved again so that a newer index vouches for it.
  EXPECT_TRUE(loaded->changed_by({"same-m", CheckedFile::Outcome::hashed, same_mtime, kDigestA}));
  EXPECT_FALSE(loaded->changed_by({"old", CheckedFile::Outcome::hashed, old_stamp, kDigestA}));
}

// The stamp of a saved index is its file's modification time: a file written before it is vouched
// for at once, one touched after it is not.
TEST(VerifyIndexTest, AnIndexSavedAfterTheWritesVouchesForThemAtOnce) {
  TempDir dir;
  write_text(dir / "f", "content");
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // past the file system's coarse tick
  VerifyIndex index;
  ASSERT_TRUE(index.record("f", *stamp_of(dir / "f"), core::sha256_hex("content")));
  ASSERT_TRUE(index.save(dir.path()).ok());
  EXPECT_TRUE(VerifyIndex::load(dir.path()).trusted_digest("f", *stamp_of(dir / "f")));
}

TEST(VerifyIndexTest, TouchingAFileChangesItsStampEvenWithTheOldTimeRestored) {
  TempDir dir;
  write_text(dir / "f", "content");
  // Let the file system's coarse clock move past the write, so the touch below lands in a later tick.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto before = stamp_of(dir / "f");
  ASSERT_TRUE(before.ok());
  struct stat st {};
  ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
  EXPECT_EQ(before->size, 7u);
  EXPECT_EQ(before->inode, static_cast<std::uint64_t>(st.st_ino));

  VerifyIndex index;
  ASSERT_TRUE(index.record("f", *before, core::sha256_hex("content")));
  EXPECT_TRUE(index.trusted_digest("f", *stamp_of(dir / "f")));
  // Same bytes and the old modification time put back: the change time still moves.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0);
  EXPECT_FALSE(index.trusted_digest("f", *stamp_of(dir / "f")));
  EXPECT_FALSE(stamp_of(dir / "missing").ok());
}

// Makes index texts comparable whatever order their records are in; the version line stays in the
// comparison. Each line must end with a line break, since the loop steps to just past it.
std::vector<std::string> sorted_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    lines.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (!lines.empty()) lines.pop_back();  // the trailer, whose digest depends on the order
  // Sorting comes after the trailer is dropped, because only in file order is the trailer the last
  // line.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The index after a check, made straight as text, is the index that recording the check gives,
// and a check that changes nothing makes none.
TEST(VerifyIndexTest, TextAfterACheckIsTheRecordedIndex) {
  using Outcome = CheckedFile::Outcome;
  const FileStamp talvex = stamp(10, 1'700'000'000'123'456'789, 1'700'000'001'000'000'001, 42);
  const FileStamp fresh = stamp(3, kLongAfter, kLongAfter, 5);
  auto base = [] {
    VerifyIndex index = two_entries();
    EXPECT_TRUE(index.record("unchecked", stamp(1, 1, 1, 1), kDigestB));
    return index;
  };
  struct Case {
    const char* name;
    std::vector<CheckedFile> checked;
    bool changes;
  };
  const Case cases[] = {
      {"vouched for", {{"talvex", Outcome::kept, talvex, kDigestA}}, false},
      {"hashed, same as recorded", {{"talvex", Outcome::hashed, talvex, kDigestA}}, false},
      {"gone, never recorded", {{"nothing", Outcome::gone, {}, {}}}, false},
      {"hashed, another digest", {{"talvex", Outcome::hashed, talvex, kDigestB}}, true},
      {"a new file", {{"new", Outcome::hashed, stamp(1, 2, 3, 4), kDigestA}}, true},
      {"gone", {{"talvex", Outcome::gone, {}, {}}}, true},
      {"changed since", {{"talvex", Outcome::hashed, fresh, kDigestB}}, true},
      {"given twice: the first counts",
       {{"new", Outcome::hashed, stamp(1, 2, 3, 4), kDigestA},
        {"new", Outcome::hashed, stamp(9, 9, 9, 9), kDigestB},
        {"talvex", Outcome::kept, talvex, kDigestA}},
       true},
  };
  for (const auto& c : cases) {
    const VerifyIndex before = base();
    auto pieces = before.text_after(c.checked.size(), [&](std::size_t i) { return c.checked[i]; });
    ASSERT_EQ(pieces.has_value(), c.changes) << c.name;
    if (!pieces) continue;
    std::string text;
    for (const auto& piece : *pieces) text += piece;
    ASSERT_TRUE(VerifyIndex::parse(text)) << c.name;

    VerifyIndex recorded = base();
    std::set<std::string_view> done;
    for (const CheckedFile& file : c.checked) {
      if (!done.insert(file.path).second) continue;
      if (file.outcome == Outcome::gone) recorded.forget(file.path);
      if (file.outcome == Outcome::hashed) recorded.record(std::string(file.path), file.stamp, file.sha256);
    }
    EXPECT_EQ(sorted_lines(text), sorted_lines(recorded.serialize())) << c.name;
  }
}

// Large indexes are read in parts on several threads: every entry comes back, and a damaged line or
// a path given twice anywhere still makes the whole index no index.
TEST(VerifyIndexTest, LargeIndexesReadWholeOrNotAtAll) {
  VerifyIndex index;
  const std::size_t n = 9000;
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_TRUE(index.record("assets/sprites/f" + std::to_string(i), stamp(i, 1, 2, i), core::sha256_hex(std::to_string(i))));
  }
  TempDir dir;
  ASSERT_TRUE(index.save(dir.path()).ok());
  const VerifyIndex loaded = VerifyIndex::load(dir.path());
  ASSERT_EQ(loaded.size(), n);
  for (std::size_t i = 0; i < n; i += 997) {
    EXPECT_EQ(loaded.trusted_digest("assets/sprites/f" + std::to_string(i), stamp(i, 1, 2, i)),
              std::optional<std::string_view>(core::sha256_hex(std::to_string(i))));
  }

  // Texts whose trailer vouches for them, yet damaged inside.
  const std::string text = index.serialize();
  const std::string records = text.substr(0, text.rfind("end "));
  auto vouched = [](const std::string& body, std::size_t count) {
    return body + "end " + std::to_string(count) + " " + core::sha256_hex(body) + "\n";
  };
  ASSERT_TRUE(VerifyIndex::parse(vouched(records, n)));
  const std::size_t middle = records.find('\n', records.size() / 2) + 1;
  const std::string first_line = records.substr(records.find('\n') + 1, records.find('\n', records.find('\n') + 1) - records.find('\n'));
  EXPECT_FALSE(VerifyIndex::parse(vouched(records.substr(0, middle) + first_line + records.substr(middle), n + 1)));
  EXPECT_FALSE(VerifyIndex::parse(vouched(records.substr(0, middle) + "1 2 x 4 " + kDigestA + " odd\n" + records.substr(middle), n + 1)));
  EXPECT_FALSE(VerifyIndex::parse(vouched(records, n - 1)));  // a count that does not match the lines
}

}  // namespace
}  // namespace patcher
