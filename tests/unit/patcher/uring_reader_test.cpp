#include "patcher/check/uring_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support.hpp"

namespace patcher {
namespace {

namespace fs = std::filesystem;
using patcher_test::open_descriptors;
using patcher_test::TempDir;
using patcher_test::write_text;

// A small read buffer, so that a file of a few KiB takes several reads.
constexpr std::size_t kCapacity = 4096;

class UringReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(dir / "probe", "probe");
    if (!hash("probe", 5) && !reader.usable()) GTEST_SKIP() << "the kernel or this file system refuses the ring";
  }
  // The file's digest as the reader took it; none when it was left to the caller.
  std::optional<std::string> hash(const std::string& name, std::uint64_t size) {
    if (!reader.hash(AT_FDCWD, (dir / name).c_str(), size, buffer.data(), buffer.size(), hasher)) return std::nullopt;
    return hasher.finish_hex();
  }

  TempDir dir;
  UringReader reader;
  std::vector<char> buffer = std::vector<char>(kCapacity);
  core::Sha256 hasher;
};

// Cases in one reader, in turn: a file left to the caller leaves the hasher ready for the next.
TEST_F(UringReaderTest, ReadsUpToTheStatsSizeOrLeavesTheFile) {
  std::string large(10000, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);
  write_text(dir / "large", large);
  write_text(dir / "small", "first");
  write_text(dir / "empty", "");
  struct Case {
    std::string name;
    std::uint64_t stat_size;           // what a stat said before the read
    std::optional<std::string> bytes;  // what is hashed; none: left to the caller
  };
  const Case cases[] = {
      {"small", 5, "first"},
      {"large", 10000, large},                     // three reads
      {"empty", 0, ""},
      {"large", 6000, large.substr(0, 6000)},      // grew since its stat: the stat's bytes only
      {"small", 0, std::nullopt},                  // was empty at its stat
      {"small", 9, std::nullopt},                  // shrank since its stat
      {"large", 12000, std::nullopt},              // shrank, its end met by the read that was to close it
      {"large", 20000, large},                     // shrank, its end met before: read to its end
      {"missing", 5, std::nullopt},
      {"small", 5, "first"},
  };
  for (const auto& c : cases) {
    const auto digest = hash(c.name, c.stat_size);
    const auto expected = c.bytes ? std::optional(core::sha256_hex(*c.bytes)) : std::nullopt;
    EXPECT_EQ(digest, expected) << c.name << " stat size " << c.stat_size;
  }
  EXPECT_TRUE(reader.usable());
}

// One submission of several small files: each taken whole as its stat said, or left to the caller.
TEST_F(UringReaderTest, ReadsSmallFilesTogether) {
  write_text(dir / "a", "alpha");
  write_text(dir / "b", "bravo bytes");
  write_text(dir / "empty", "");
  struct Case {
    std::string name;
    std::uint64_t stat_size;
    std::optional<std::string> bytes;  // what the buffer holds; none: left to the caller
  };
  const std::vector<Case> cases{
      {"a", 5, "alpha"},
      {"b", 5, "bravo"},          // grew since its stat: the stat's bytes only
      {"empty", 0, ""},
      {"a", 9, std::nullopt},     // shrank since its stat
      {"a", 0, std::nullopt},     // was empty at its stat
      {"missing", 3, std::nullopt},
      {"b", 11, "bravo bytes"},
  };
  std::vector<UringReader::SmallFile> files;
  std::vector<std::string> paths;
  paths.reserve(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    paths.push_back((dir / cases[i].name).string());
    files.push_back({AT_FDCWD, paths.back().c_str(), cases[i].stat_size, buffer.data() + i * 16, 16});
  }
  reader.read_small(files);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto held = files[i].read ? std::optional(std::string(files[i].buffer, files[i].size)) : std::nullopt;
    EXPECT_EQ(held, cases[i].bytes) << cases[i].name << " stat size " << cases[i].stat_size;
  }
  EXPECT_TRUE(reader.usable());
}

// Whatever is put at the name since the stat is left to the caller at once, never waited on.
TEST_F(UringReaderTest, NeverWaitsOnWhatIsNoRegularFile) {
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // A writer that never writes: a blocking read would wait for it for ever.
  const int writer = ::open((dir / "fifo").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  fs::create_directories(dir / "folder");
  EXPECT_EQ(hash("fifo", 5), std::nullopt);
  EXPECT_EQ(hash("folder", 5), std::nullopt);
  const std::string fifo = (dir / "fifo").string(), folder = (dir / "folder").string();
  std::vector<UringReader::SmallFile> files{{AT_FDCWD, fifo.c_str(), 5, buffer.data(), 16},
                                            {AT_FDCWD, folder.c_str(), 5, buffer.data() + 16, 16}};
  UringReader other;
  other.read_small(files);
  EXPECT_FALSE(files[0].read);
  EXPECT_FALSE(files[1].read);
  ::close(writer);
}

// Files of /proc are regular to a stat but cannot be read without blocking: the ring leaves
// them, and every later file, to the caller.
TEST_F(UringReaderTest, LeavesAFileSystemThatCannotReadWithoutWaiting) {
  EXPECT_FALSE(reader.hash(AT_FDCWD, "/proc/self/status", 0, buffer.data(), buffer.size(), hasher));
  EXPECT_FALSE(reader.usable());
  EXPECT_EQ(hash("probe", 5), std::nullopt);
}

TEST_F(UringReaderTest, HoldsNoDescriptorButItsRing) {
  std::vector<std::string> names;
  for (int i = 0; i < 200; ++i) write_text(dir / names.emplace_back("f" + std::to_string(i)), std::string(i, 'x'));
  const std::size_t before = open_descriptors();
  {
    UringReader other;
    for (std::size_t i = 0; i < names.size(); ++i) {
      ASSERT_TRUE(other.hash(AT_FDCWD, (dir / names[i]).c_str(), i, buffer.data(), buffer.size(), hasher));
      EXPECT_EQ(hasher.finish_hex(), core::sha256_hex(std::string(i, 'x')));
    }
    EXPECT_LE(open_descriptors(), before + 1);
  }
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace patcher
