#include "patcher/verify_index.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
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
constexpr std::int64_t kLongAfter = 1'900'000'000'000'000'000;  // a read that began long after the stamps

FileStamp stamp(std::uint64_t size, std::int64_t mtime, std::int64_t ctime, std::uint64_t inode) {
  return {size, mtime, ctime, inode};
}

VerifyIndex two_entries() {
  VerifyIndex index;
  EXPECT_TRUE(index.record("talvex", stamp(10, 1'700'000'000'123'456'789, 1'700'000'001'000'000'001, 42), kDigestA,
                           kLongAfter));
  EXPECT_TRUE(index.record("assets/with space/s.png", stamp(0, -5, 7, 9), kDigestB, kLongAfter));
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
  loaded.record("talvex", recorded, kDigestA, kLongAfter);
  loaded.forget("not there");
  EXPECT_FALSE(loaded.modified());
  loaded.record("talvex", recorded, kDigestB, kLongAfter);
  EXPECT_TRUE(loaded.modified());
}

TEST(VerifyIndexTest, ForeignOrDamagedIndexIsNoIndex) {
  const std::string good = two_entries().serialize();
  ASSERT_TRUE(VerifyIndex::parse(good));
  const std::size_t first_record = good.find('\n') + 1;
  auto replaced = [&](std::size_t at, std::size_t length, std::string with) {
    return std::string(good).replace(at, length, with);
  };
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
  EXPECT_EQ(VerifyIndex::load(dir.path()).size(), 0u);  // missing
  write_text(dir / ".verify_index", good.substr(0, good.size() / 2));
  EXPECT_EQ(VerifyIndex::load(dir.path()).size(), 0u);
}

TEST(VerifyIndexTest, RecordsOnlyStampsThatPredateTheRead) {
  VerifyIndex index = two_entries();
  const std::int64_t read_at = 1'800'000'000'000'000'000;
  const FileStamp old_stamp = stamp(1, read_at - 3 * kStampSettleNs, read_at - 3 * kStampSettleNs, 1);
  const FileStamp fresh_mtime = stamp(1, read_at - 1, read_at - 3 * kStampSettleNs, 1);
  const FileStamp fresh_ctime = stamp(1, read_at - 3 * kStampSettleNs, read_at, 1);
  EXPECT_TRUE(index.record("old", old_stamp, kDigestA, read_at));
  EXPECT_FALSE(index.record("fresh-m", fresh_mtime, kDigestA, read_at));
  EXPECT_FALSE(index.record("fresh-c", fresh_ctime, kDigestA, read_at));
  // A fresh stamp also drops what was recorded before for that path.
  EXPECT_FALSE(index.record("talvex", fresh_ctime, kDigestA, read_at));
  EXPECT_FALSE(index.record("line\nbreak", old_stamp, kDigestA, read_at));
  EXPECT_FALSE(index.record("bad-digest", old_stamp, "ABC", read_at));
  EXPECT_EQ(index.size(), 2u);  // "old" and the spaced sprite
  EXPECT_TRUE(index.trusted_digest("old", old_stamp));
  EXPECT_FALSE(index.trusted_digest("talvex", stamp(10, 1'700'000'000'123'456'789, 1'700'000'001'000'000'001, 42)));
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
  ASSERT_TRUE(index.record("f", *before, core::sha256_hex("content"), wall_clock_ns() + 3 * kStampSettleNs));
  EXPECT_TRUE(index.trusted_digest("f", *stamp_of(dir / "f")));
  // Same bytes and the old modification time put back: the change time still moves.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0);
  EXPECT_FALSE(index.trusted_digest("f", *stamp_of(dir / "f")));
  EXPECT_FALSE(stamp_of(dir / "missing").ok());
}

}  // namespace
}  // namespace patcher
