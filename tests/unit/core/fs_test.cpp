#include "core/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "core/unnamed_file.hpp"
#include "temp_dir.hpp"

namespace core {
namespace {

using core_test::TempDir;

// The mask can only be read by setting one, so it is set to 0 and put back at once. It belongs to
// the whole process: a file created by another thread between the two calls would get its mode
// unmasked.
mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

TEST(FsExists, FollowsSymbolicLinks) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "file", "abc"));
  ASSERT_TRUE(create_dirs(dir / "folder"));
  fs::create_symlink(dir / "file", dir / "to-file");
  fs::create_symlink(dir / "folder", dir / "to-folder");
  fs::create_symlink(dir / "gone", dir / "dangling");
  struct Case {
    std::string name;
    bool exists, folder;
  };
  const std::vector<Case> cases = {
      {"file", true, false},      {"folder", true, true},       {"to-file", true, false},
      {"to-folder", true, true}, {"dangling", false, false}, {"missing", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_exists(dir / c.name), c.exists) << c.name;
    EXPECT_EQ(is_dir(dir / c.name), c.folder) << c.name;
  }
}

TEST(FsMetadata, FollowedAndNotFollowed) {
  TempDir dir;
  // The length of 1234 tells the target from the link, whose own size is the length of the path it
  // holds.
  ASSERT_TRUE(write_file(dir / "file", std::string(1234, 'x'), 0640));
  fs::create_symlink(dir / "file", dir / "link");
  fs::create_symlink(dir / "gone", dir / "dangling");

  auto followed = metadata(dir / "link");
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(followed->size, 1234u);
  EXPECT_TRUE(followed->is_file);
  EXPECT_FALSE(followed->is_symlink);
  // 07777 cuts off the file type bits. The mode asked for is narrowed by the umask on creation:
  // 0640 stays 0640 under 022 but becomes 0600 under 077, hence the computed expectation.
  EXPECT_EQ(followed->mode & 07777, 0640 & ~current_umask());

  auto own = symlink_metadata(dir / "link");
  ASSERT_TRUE(own) << own.error();
  EXPECT_TRUE(own->is_symlink);
  EXPECT_FALSE(own->is_file);

  auto dangling = metadata(dir / "dangling");
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error(), "No such file or directory");
  EXPECT_TRUE(symlink_metadata(dir / "dangling"));
}

TEST(FsListDir, EntriesWithModificationTimes) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "a.txt", "1"));
  ASSERT_TRUE(write_file(dir / "b.bin", "22"));
  ASSERT_TRUE(create_dirs(dir / "sub"));
  // A link without a target must not make the whole listing fail; its entry describes the link
  // itself.
  fs::create_symlink(dir / "gone", dir / "dangling");
  // A known modification time, with a fraction of a second.
  const timespec times[2] = {{1700000000, 0}, {1700000000, 250000000}};
  // The first time is the access time and the second the modification time. 250000000 ns are 250
  // ms, which gives the 1700000000250 ms expected below and shows that the fraction survives.
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "b.bin").c_str(), times, 0), 0);

  auto entries = list_dir(dir.path());
  ASSERT_TRUE(entries) << entries.error();
  std::map<std::string, FileMetadata> by_name;
  for (const auto& e : *entries) {
    EXPECT_EQ(e.path, dir / e.name);
    by_name[e.name] = e.meta;
  }
  // Exactly the four entries made above; the folder's own "." and ".." would raise the count to
  // six.
  ASSERT_EQ(by_name.size(), 4u);
  EXPECT_EQ(by_name["a.txt"].size, 1u);
  EXPECT_TRUE(by_name["sub"].is_directory);
  EXPECT_TRUE(by_name["dangling"].is_symlink);
  EXPECT_EQ(by_name["b.bin"].size, 2u);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(by_name["b.bin"].modified.time_since_epoch()).count(),
            1700000000250);

  auto missing = list_dir(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(FsCreateDirs, NestedWithModeAndErrors) {
  TempDir dir;
  // The folders in between must get the mode too, not just the last one. 0700 has no group or
  // other bits, so a usual umask such as 022 leaves it unchanged.
  ASSERT_TRUE(create_dirs(dir / "a/b/c", 0700));
  for (const char* p : {"a", "a/b", "a/b/c"}) {
    auto meta = metadata(dir / p);
    ASSERT_TRUE(meta);
    EXPECT_TRUE(meta->is_directory);
    EXPECT_EQ(meta->mode & 07777, 0700u) << p;
  }
  EXPECT_TRUE(create_dirs(dir / "a/b/c"));  // existing is fine
  EXPECT_TRUE(create_dirs(dir / "a/b/c/"));

  ASSERT_TRUE(write_file(dir / "file", "x"));
  auto over_file = create_dirs(dir / "file");
  ASSERT_FALSE(over_file);
  auto under_file = create_dirs(dir / "file/child");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error(), "Not a directory");

  // Without the write bit the folder can be entered, but no entry can be created in it.
  ASSERT_TRUE(create_dirs(dir / "locked", 0500));
  if (::geteuid() != 0) {  // root writes anywhere
    auto denied = create_dirs(dir / "locked/inner");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error(), "Permission denied");
  }
}

TEST(FsFiles, WriteReadRenameRemove) {
  TempDir dir;
  std::string binary;
  // Runs through all 256 byte values, zero and line ends included, so a read that stopped at a
  // zero byte or translated line ends would show.
  for (int i = 0; i < 300000; ++i) binary += static_cast<char>(i % 256);
  ASSERT_TRUE(write_file(dir / "data", binary, 0600));
  auto meta = metadata(dir / "data");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->mode & 07777, 0600u);
  EXPECT_EQ(*read_file(dir / "data"), binary);

  // Writing again truncates; the mode applies only on creation.
  ASSERT_TRUE(write_file(dir / "data", "short", 0644));
  EXPECT_EQ(*read_file(dir / "data"), "short");
  EXPECT_EQ(metadata(dir / "data")->mode & 07777, 0600u);
  // Unlike the mode given on creation, a mode set on an existing file is not narrowed by the
  // umask, so 0644 is expected exactly.
  ASSERT_TRUE(set_permissions(dir / "data", 0644));
  EXPECT_EQ(metadata(dir / "data")->mode & 07777, 0644u);

  // Rename replaces an existing target.
  ASSERT_TRUE(write_file(dir / "target", "old"));
  ASSERT_TRUE(rename_path(dir / "data", dir / "target"));
  EXPECT_EQ(*read_file(dir / "target"), "short");
  EXPECT_FALSE(path_exists(dir / "data"));
  // The first rename took the source away, so the same call now fails.
  auto no_source = rename_path(dir / "data", dir / "target");
  ASSERT_FALSE(no_source);
  EXPECT_EQ(no_source.error(), "No such file or directory");

  EXPECT_TRUE(remove_file(dir / "target"));
  EXPECT_TRUE(remove_file(dir / "target"));  // already gone is success
  ASSERT_TRUE(create_dirs(dir / "folder"));
  auto folder = remove_file(dir / "folder");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Is a directory");

  auto missing = read_file(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  auto no_folder = write_file(dir / "none/file", "x");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), "No such file or directory");

  ASSERT_TRUE(create_dirs(dir / "tree/sub"));
  ASSERT_TRUE(write_file(dir / "tree/sub/x", "1"));
  // Qualified because the path argument also brings std::filesystem::remove_all into the lookup.
  EXPECT_TRUE(core::remove_all(dir / "tree"));
  EXPECT_FALSE(path_exists(dir / "tree"));
}

// A FIFO where a small file was expected (a version marker, say) is refused, not waited on.
TEST(FsFiles, ReadsRegularFilesOnlyAndNeverWaits) {
  TempDir dir;
  const fs::path fifo = dir / "marker";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto read = std::async(std::launch::async, [&] { return read_file(fifo); });
  if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // lets a blocked open go on
    ::close(writer);
    FAIL() << "read_file waited on a FIFO";
  }
  auto result = read.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Invalid argument");
  ASSERT_TRUE(create_dirs(dir / "folder"));
  auto folder = read_file(dir / "folder");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Is a directory");
}

TEST(FsFiles, ReadsFilesWhoseSizeStatDoesNotTell) {
  // Kernel files report size 0 and still have content: the read goes on until the end.
  auto status = read_file("/proc/self/status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_NE(status->find("Name:"), std::string::npos);
  EXPECT_EQ(status->back(), '\n');
}

TEST(FsMappedFile, MapsRegularFilesOnly) {
  TempDir dir;
  std::string binary;
  // 251 does not divide the page size: with pages of 4096 bytes each one starts 80 steps further
  // in the pattern, so a page mapped at the wrong place would not compare equal.
  for (int i = 0; i < 70000; ++i) binary += static_cast<char>(i % 251);
  ASSERT_TRUE(write_file(dir / "data", binary));
  ASSERT_TRUE(write_file(dir / "empty", ""));
  ASSERT_TRUE(create_dirs(dir / "folder"));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // opening it for reading would block

  // The second argument is the largest size accepted. A file of exactly that size still opens,
  // while one byte less is refused at the end of this test.
  auto mapped = MappedFile::open(dir / "data", binary.size());
  ASSERT_TRUE(mapped) << mapped.error();
  MappedFile moved = std::move(mapped).value();  // the mapping moves with the object
  EXPECT_EQ(moved.bytes(), binary);
  // mmap refuses a length of 0, so an empty file has to succeed with empty bytes by another way.
  auto empty = MappedFile::open(dir / "empty", 10);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->bytes().empty());

  const std::pair<fs::path, std::string> refused[] = {
      {dir / "missing", "No such file or directory"},
      {dir / "folder", "Is a directory"},
      {dir / "fifo", "Invalid argument"},
  };
  for (const auto& [path, error] : refused) {
    // 1 MiB is far above the sizes used here, so the refusals come from what the path is and not
    // from the limit.
    auto opened = MappedFile::open(path, 1 << 20);
    ASSERT_FALSE(opened) << path;
    EXPECT_EQ(opened.error(), error) << path;
  }
  auto too_large = MappedFile::open(dir / "data", binary.size() - 1);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), "File too large");
}

// An unnamed file shows in its folder only once named; a taken name is left alone (EEXIST), and
// a file dropped unnamed leaves nothing behind.
TEST(UnnamedFile, AppearsOnlyWhenNamedAndNeverOverANameInUse) {
  TempDir dir;
  // The result has two layers: the outer one is empty where the file system has no unnamed files,
  // which skips the test, and the inner one holds the file or an error.
  auto made = UnnamedFile::create(dir.path(), 0640);
  if (!made) GTEST_SKIP() << "no unnamed files on this file system";
  ASSERT_TRUE(*made) << made->error();
  ASSERT_TRUE(write_all((*made)->fd(), "complete bytes"));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  ASSERT_TRUE(write_file(dir / "taken", "old"));
  auto refused = (*made)->link_as(dir / "taken");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), EEXIST);
  EXPECT_EQ(*read_file(dir / "taken"), "old");

  // The refused attempt above must leave the file usable, so the same object can still be linked
  // under a free name.
  ASSERT_TRUE((*made)->link_as(dir / "new"));
  ASSERT_TRUE((*made)->close());
  EXPECT_EQ(*read_file(dir / "new"), "complete bytes");

  {
    auto dropped = UnnamedFile::create(dir.path(), 0600);
    ASSERT_TRUE(dropped && *dropped);
    ASSERT_TRUE(write_all((*dropped)->fd(), "never named"));
  }
  std::vector<std::string> names;
  // Directory order is unspecified, so the names are sorted before the comparison.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"new", "taken"}));
}

}  // namespace
}  // namespace core
