#include "patcher/check/file_check.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <set>
#include <thread>

#include "core/crypto.hpp"
#include "refused_calls.hpp"
#include "support.hpp"

namespace patcher {
namespace {

namespace fs = std::filesystem;
using patcher_test::open_descriptors;
using patcher_test::TempDir;
using patcher_test::write_text;

// One file checked on its own, every file read.
FileState check_alone(const fs::path& root, const FileCheck& item) { return check_files(root, {item}, {}, 1).front(); }

TEST(FileCheckTest, HashesPresentFilesOfTheExpectedSize) {
  TempDir dir;
  write_text(dir / "a/one.bin", "first");
  write_text(dir / "empty", "");
  fs::create_directories(dir / "folder");
  struct Case {
    FileCheck item;
    bool present;
    std::string sha256;
    std::string error;
  };
  const Case cases[] = {
      {{"a/one.bin", std::nullopt}, true, core::sha256_hex("first"), ""},
      {{"a/one.bin", 5}, true, core::sha256_hex("first"), ""},
      {{"a/one.bin", 6}, true, "", ""},  // another size: not read
      {{"a/one.bin", std::nullopt, false}, true, "", ""},  // only its stamp wanted
      {{"empty", std::nullopt}, true, core::sha256_hex(""), ""},
      {{"missing", std::nullopt}, false, "", ""},
      {{"a/one.bin/below", std::nullopt}, false, "", ""},
      {{"folder", std::nullopt}, false, "", "Is a directory"},
  };
  for (const auto& c : cases) {
    const FileState state = check_alone(dir.path(), c.item);
    EXPECT_EQ(state.present, c.present) << c.item.relative;
    EXPECT_EQ(state.sha256, c.sha256) << c.item.relative;
    EXPECT_EQ(state.error, c.error) << c.item.relative;
    EXPECT_FALSE(state.from_index);
  }
  EXPECT_EQ(check_alone(dir.path(), {"a/one.bin", std::nullopt}).stamp, *stamp_of(dir / "a/one.bin"));
  // A file system the ring cannot read without waiting is read the ordinary way.
  const FileState proc = check_alone("/proc/self", {"status", std::nullopt});
  EXPECT_TRUE(proc.present);
  EXPECT_EQ(proc.error, "");
  EXPECT_FALSE(proc.sha256.empty());
  // Below a folder that is not there, every file is missing, none unreadable.
  const FileState below_missing = check_alone(dir / "missing", {"a/one.bin", std::nullopt});
  EXPECT_FALSE(below_missing.present);
  EXPECT_EQ(below_missing.error, "");
}

// What a parallel check found of each item, a line each.
std::string outcomes(const fs::path& root, const std::vector<FileCheck>& items) {
  const auto states = check_files(root, items, {}, 4);
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const FileState& s = states[i];
    text.append(items[i].relative).append(s.present ? " present " : " absent ").append(s.sha256.view());
    text.append(" ").append(std::to_string(s.stamp.size)).append(" ").append(s.error).append("\n");
  }
  return text;
}

// The checking threads read through rings of their own where the kernel allows; where it refuses
// them (disabled, filtered in a container), the ordinary open and read finds the same.
TEST(FileCheckTest, WithoutRingsTheOrdinaryReadFindsTheSame) {
  TempDir dir;
  std::deque<std::string> names;
  std::vector<FileCheck> items;
  for (int i = 0; i < 60; ++i) {
    items.push_back({names.emplace_back("d" + std::to_string(i % 3) + "/f" + std::to_string(i)), std::nullopt});
    write_text(dir / names.back(), std::string(static_cast<std::size_t>(i) * 4999, static_cast<char>('a' + i % 26)));
  }
  write_text(dir / "a/one.bin", "first");
  fs::create_directories(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const int writer = ::open((dir / "fifo").c_str(), O_RDWR | O_CLOEXEC);  // a read would wait for it
  ASSERT_GE(writer, 0);
  for (const FileCheck& item : std::initializer_list<FileCheck>{
           {"a/one.bin", 5}, {"a/one.bin", 6}, {"a/one.bin", std::nullopt, false}, {"missing", std::nullopt},
           {"a/one.bin/below", std::nullopt}, {"d1/missing", std::nullopt}, {"folder", std::nullopt},
           {"fifo", std::nullopt}}) {
    items.push_back(item);
  }
  const std::string with_rings = outcomes(dir.path(), items);
  const std::string without = patcher_test::run_in_child([&]() -> std::string {
    if (!patcher_test::refuse_call(SYS_io_uring_setup, ENOSYS)) return "cannot refuse";
    return outcomes(dir.path(), items);
  });
  ::close(writer);
  if (without == "cannot refuse") GTEST_SKIP() << "system calls cannot be filtered here";
  EXPECT_EQ(without, with_rings);
  // 59 * 4999 bytes: beyond one read block
  EXPECT_NE(with_rings.find("d2/f59 present " + core::sha256_hex(std::string(59 * 4999, 'a' + 59 % 26))), std::string::npos);
  EXPECT_NE(with_rings.find("a/one.bin present  5 \n"), std::string::npos);  // another size: not read
  EXPECT_NE(with_rings.find("folder absent  0 Is a directory\n"), std::string::npos);
  EXPECT_NE(with_rings.find("fifo absent  0 Invalid argument\n"), std::string::npos);
}

// One worker walks items whose folders change from one to the next (missing ones, a file named as
// a folder, leading and doubled slashes): each outcome equals checking that file on its own.
TEST(FileCheckTest, SequenceOfFoldersGivesTheSameOutcomesAsSingleChecks) {
  TempDir dir;
  write_text(dir / "a/one.bin", "first");
  write_text(dir / "a/two.bin", "second");
  write_text(dir / "b/c/three.bin", "third");
  fs::create_directories(dir / "b/folder");
  const std::vector<FileCheck> items{
      {"a/one.bin", std::nullopt}, {"missing/x", std::nullopt},     {"a/two.bin", std::nullopt},
      {"b/c/three.bin", std::nullopt}, {"a/one.bin/below", std::nullopt}, {"b/folder", std::nullopt},
      {"/a//two.bin", std::nullopt}, {"b/c/", std::nullopt},         {"b/c/three.bin", std::nullopt},
      {"a/../b/c/three.bin", std::nullopt}, {"top", std::nullopt}};
  const auto states = check_files(dir.path(), items, {}, 1);
  ASSERT_EQ(states.size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const FileState alone = check_alone(dir.path(), items[i]);
    EXPECT_EQ(states[i].present, alone.present) << items[i].relative;
    EXPECT_EQ(states[i].sha256, alone.sha256.view()) << items[i].relative;
    EXPECT_EQ(states[i].error, alone.error) << items[i].relative;
  }
  EXPECT_EQ(states[3].sha256, core::sha256_hex("third"));
  EXPECT_EQ(states[6].sha256, core::sha256_hex("second"));
  EXPECT_EQ(states[9].sha256, core::sha256_hex("third"));
  EXPECT_FALSE(states[1].present);
  EXPECT_EQ(states[5].error, "Is a directory");
}

TEST(FileCheckTest, IndexStandsInOnlyForUnchangedFiles) {
  TempDir dir;
  write_text(dir / "kept", "kept bytes");
  write_text(dir / "touched", "touched bytes");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the touch below lands in a later clock tick
  VerifyIndex index;
  // Digests the files do not have: a result that shows them came from the index, unread.
  const std::string vouched(64, 'e');
  ASSERT_TRUE(index.record("kept", *stamp_of(dir / "kept"), vouched));
  ASSERT_TRUE(index.record("touched", *stamp_of(dir / "touched"), vouched));
  ASSERT_TRUE(index.record("gone", FileStamp{1, 1, 1, 1}, vouched));
  write_text(dir / "touched", "touched bytes");  // same bytes, new times

  const std::vector<FileCheck> items{{"kept", std::nullopt}, {"touched", std::nullopt}, {"gone", std::nullopt}};
  const auto states = check_files(dir.path(), items, known_from(index), 2);
  EXPECT_TRUE(states[0].from_index);
  EXPECT_EQ(states[0].sha256, vouched);
  EXPECT_FALSE(states[1].from_index);
  EXPECT_EQ(states[1].sha256, core::sha256_hex("touched bytes"));
  EXPECT_FALSE(states[2].present);

  // The re-hashed file is recorded anew; the vanished one leaves the index.
  TempDir saved;
  ASSERT_EQ(save_checked(index, saved.path(), items, states).value(), true);
  const VerifyIndex after = VerifyIndex::load(saved.path());
  EXPECT_EQ(after.size(), 2u);
  EXPECT_TRUE(after.trusted_digest("kept", states[0].stamp));
  EXPECT_FALSE(after.trusted_digest("touched", states[0].stamp));
  // Checked again with nothing changed, the index is not written again.
  const VerifyIndex unchanged = VerifyIndex::load(saved.path());
  const std::vector<FileCheck> kept_only{{"kept", std::nullopt}};
  const auto again = check_files(dir.path(), kept_only, known_from(unchanged), 1);
  EXPECT_TRUE(again[0].from_index);
  EXPECT_EQ(save_checked(unchanged, saved.path(), kept_only, again).value(), false);
}

// A file the known digests have no record of is read straight away: they are not asked about it.
TEST(FileCheckTest, FilesWithoutARecordAreNotLookedUpByStamp) {
  TempDir dir;
  write_text(dir / "recorded", "r");
  write_text(dir / "new", "n");
  std::atomic<int> asked_for_new{0};
  KnownDigest known;
  known.has_record = [](std::string_view relative) { return relative == "recorded"; };
  known.digest = [&](std::string_view relative, const FileStamp&) -> std::optional<KnownDigest::Found> {
    if (relative == "new") ++asked_for_new;
    return KnownDigest::Found{HexDigest(std::string(64, 'f'))};
  };
  const std::vector<FileCheck> items{{"recorded", std::nullopt}, {"new", std::nullopt}};
  const auto states = check_files(dir.path(), items, known, 2);
  EXPECT_TRUE(states[0].from_index);
  EXPECT_EQ(states[0].sha256, std::string(64, 'f'));
  EXPECT_FALSE(states[1].from_index);
  EXPECT_EQ(states[1].sha256, core::sha256_hex("n"));
  EXPECT_EQ(asked_for_new.load(), 0);
}

TEST(FileCheckTest, ParallelCheckKeepsOrderAndCountsEveryFile) {
  TempDir dir;
  std::deque<std::string> names;
  std::vector<FileCheck> items;
  for (int i = 0; i < 300; ++i) {
    items.push_back({names.emplace_back("d" + std::to_string(i % 7) + "/f" + std::to_string(i)), std::nullopt});
    write_text(dir / names.back(), "content " + std::to_string(i));
  }
  const std::size_t descriptors_before = open_descriptors();
  std::vector<std::size_t> done;
  std::set<std::string> files;
  const auto states = check_files(dir.path(), items, {}, 8, [&](const CheckProgress& p) {
    EXPECT_EQ(p.total, items.size());
    done.push_back(p.done);
    files.emplace(p.file);
  });
  ASSERT_EQ(states.size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(states[i].sha256, core::sha256_hex("content " + std::to_string(i)));
  ASSERT_EQ(done.size(), items.size());
  for (std::size_t i = 0; i < done.size(); ++i) EXPECT_EQ(done[i], i + 1);
  EXPECT_EQ(files.size(), items.size());
  EXPECT_EQ(open_descriptors(), descriptors_before);  // the checking threads closed all they opened
}

}  // namespace
}  // namespace patcher
