#include <gtest/gtest.h>

#include "patcher/extractor.hpp"
#include "support.hpp"

namespace patcher {
namespace {

using patcher_test::gzip;
using patcher_test::make_tar;
using patcher_test::make_zip;
using patcher_test::mode_of;
using patcher_test::read_text;
using patcher_test::run;
using patcher_test::TarEntry;
using patcher_test::TempDir;
using patcher_test::test_runtime;
using patcher_test::tree;
using patcher_test::write_text;
using patcher_test::ZipEntry;

TEST(ZipModeTest, HostSystemAndAttributes) {
  struct Case {
    std::uint8_t host;
    std::uint32_t attributes;
    mode_t mode;
  };
  const Case cases[] = {
      {ZIP_OPSYS_UNIX, 0, 0755},           {ZIP_OPSYS_UNIX, 0100750u << 16, 0100750},
      {ZIP_OPSYS_DOS, 0x01, 0444},         {ZIP_OPSYS_DOS, 0x20, 0664},
      {ZIP_OPSYS_DOS, 0x11, 0555},         {ZIP_OPSYS_DOS, 0x10, 0775},
      {ZIP_OPSYS_MACINTOSH, 0x20, 0755},   {ZIP_OPSYS_DOS, 0, 0755},
  };
  for (const auto& c : cases) EXPECT_EQ(zip_entry_mode(c.host, c.attributes), c.mode) << int(c.host) << " " << c.attributes;
}

TEST(ExtractZipTest, WritesSafeEntriesWithModes) {
  TempDir dir;
  const fs::path archive = dir / "p.zip";
  make_zip(archive, {
                        {.name = "talvex", .data = "#!bin", .host = ZIP_OPSYS_UNIX, .attributes = 0100755u << 16},
                        {.name = "assets/", .directory = true},
                        {.name = "assets/readme.txt", .data = "hi", .host = ZIP_OPSYS_UNIX, .attributes = 0100600u << 16},
                        {.name = "plain.bin", .data = "zero attributes", .host = ZIP_OPSYS_UNIX, .attributes = 0},
                        {.name = "dos-ro.txt", .data = "ro", .host = ZIP_OPSYS_DOS, .attributes = 0x01},
                        {.name = "a/../b", .data = "lands on b"},
                        {.name = "../evil", .data = "x"},
                        {.name = "/tmp/talvex-abs-evil", .data = "x"},
                        {.name = "cfg/Client.TOML", .data = "user"},
                        {.name = "link", .data = "target-text", .host = ZIP_OPSYS_UNIX, .attributes = 0120777u << 16},
                    });
  const fs::path out = dir / "out";
  ASSERT_TRUE(extract_zip(archive, out).ok());
  EXPECT_EQ(tree(out), (std::vector<std::string>{"a", "assets", "assets/readme.txt", "b", "dos-ro.txt", "link",
                                                 "plain.bin", "talvex"}));
  EXPECT_EQ(mode_of(out / "talvex"), 0755u);
  EXPECT_EQ(mode_of(out / "assets/readme.txt"), 0600u);
  EXPECT_EQ(mode_of(out / "plain.bin"), 0755u);
  EXPECT_EQ(mode_of(out / "dos-ro.txt"), 0444u);
  EXPECT_EQ(read_text(out / "b"), "lands on b");
  EXPECT_FALSE(fs::exists(dir / "evil"));
  EXPECT_FALSE(fs::exists("/tmp/talvex-abs-evil"));
  EXPECT_FALSE(fs::is_symlink(out / "link"));  // a link entry becomes a file holding its text
  EXPECT_EQ(read_text(out / "link"), "target-text");
}

TEST(ExtractZipTest, NeverTouchesClientToml) {
  TempDir dir;
  const fs::path archive = dir / "p.zip";
  make_zip(archive, {{.name = "client.toml", .data = "packaged"}, {.name = "x/CLIENT.toml", .data = "packaged"}});
  const fs::path out = dir / "out";
  write_text(out / "client.toml", "mine");
  ASSERT_TRUE(extract_zip(archive, out).ok());
  EXPECT_EQ(read_text(out / "client.toml"), "mine");
  EXPECT_FALSE(fs::exists(out / "x"));
}

TEST(ExtractZipTest, CrcMismatchIsIoAndKeepsEarlierEntries) {
  TempDir dir;
  const fs::path archive = dir / "p.zip";
  make_zip(archive, {{.name = "first", .data = "first entry", .stored = true},
                     {.name = "second", .data = "MARKER-PAYLOAD-0123456789", .stored = true}});
  std::string bytes = read_text(archive);
  const auto at = bytes.find("MARKER-PAYLOAD");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'X';  // same length, wrong CRC-32
  write_text(archive, bytes);
  auto result = extract_zip(archive, dir / "out");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code(), "io_error");
  EXPECT_NE(result.error().display().find("CRC"), std::string::npos) << result.error().display();
  EXPECT_EQ(read_text(dir / "out/first"), "first entry");
}

TEST(ExtractZipTest, OpenAndFormatFailures) {
  TempDir dir;
  auto missing = extract_zip(dir / "missing.zip", dir / "out");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "I/O error: No such file or directory");
  write_text(dir / "junk.zip", "this is not a zip archive at all");
  auto junk = extract_zip(dir / "junk.zip", dir / "out");
  ASSERT_FALSE(junk.ok());
  EXPECT_EQ(junk.error().code(), "extraction_error");
  EXPECT_FALSE(fs::exists(dir / "out"));  // the reader fails before the destination is made
}

TEST(ExtractZipTest, BlockingVariantRunsOnThePool) {
  TempDir dir;
  make_zip(dir / "p.zip", {{.name = "f", .data = "data"}});
  ASSERT_TRUE(run(extract_zip_blocking(test_runtime(), dir / "p.zip", dir / "out")).ok());
  EXPECT_EQ(read_text(dir / "out/f"), "data");
}

TEST(ExtractTarGzTest, WritesSafeEntriesAndSkipsLinks) {
  TempDir dir;
  const fs::path archive = dir / "p.tar.gz";
  write_text(archive, gzip(make_tar({
                          {.path = "./bin/talvex", .data = "exe", .mode = 0700},
                          {.path = "talvex", .data = "client", .mode = 0644},
                          {.path = "assets", .type = AE_IFDIR, .mode = 0755},
                          {.path = "assets/a.txt", .data = "a", .mode = 0640},
                          {.path = "bin/../../x", .data = "x"},
                          {.path = "a/../b", .data = "b"},
                          {.path = "/abs", .data = "x"},
                          {.path = "cfg/client.toml", .data = "packaged"},
                          {.path = "sym", .type = AE_IFLNK, .link = "/etc/passwd"},
                          {.path = "hard", .link = "talvex", .hardlink = true},
                          {.path = "fifo", .type = AE_IFIFO},
                      })));
  const fs::path out = dir / "out";
  ASSERT_TRUE(extract_tar_gz(archive, out).ok());
  EXPECT_EQ(tree(out), (std::vector<std::string>{"assets", "assets/a.txt", "bin", "bin/talvex", "talvex"}));
  EXPECT_EQ(read_text(out / "bin/talvex"), "exe");
  EXPECT_EQ(mode_of(out / "bin/talvex"), 0700u);
  EXPECT_EQ(mode_of(out / "assets/a.txt"), 0640u);
  EXPECT_EQ(mode_of(out / "talvex"), 0755u);  // the client is made executable after unpacking
  EXPECT_FALSE(fs::exists(dir / "x"));
}

TEST(ExtractTarGzTest, ConcatenatedMembersAreOneStream) {
  TempDir dir;
  const std::string tar = make_tar({{.path = "a", .data = std::string(5000, 'a')}, {.path = "b", .data = "bee"}});
  const std::size_t cut = 1024 + 512;  // inside a's data
  write_text(dir / "p.tar.gz", gzip(tar.substr(0, cut)) + gzip(tar.substr(cut)));
  ASSERT_TRUE(extract_tar_gz(dir / "p.tar.gz", dir / "out").ok());
  EXPECT_EQ(read_text(dir / "out/a"), std::string(5000, 'a'));
  EXPECT_EQ(read_text(dir / "out/b"), "bee");
}

TEST(ExtractTarGzTest, GzipDamageIsAnError) {
  TempDir dir;
  const std::string good = gzip(make_tar({{.path = "f", .data = std::string(3000, 'q')}}));
  std::string bad_crc = good;
  bad_crc[bad_crc.size() - 8] ^= 0x01;  // the trailer's CRC-32
  std::string bad_length = good;
  bad_length[bad_length.size() - 1] ^= 0x01;  // the trailer's length
  // A fault inside an entry's data surfaces while copying it (I/O); one in the trailer or the
  // header comes from the tar reader (extraction).
  struct Case {
    const char* name;
    std::string bytes;
    const char* code;
  };
  const Case cases[] = {{"crc", bad_crc, "extraction_error"},
                        {"length", bad_length, "extraction_error"},
                        {"truncated", good.substr(0, good.size() - 20), "io_error"},
                        {"header", "not gzip at all, not even close", "extraction_error"},
                        {"empty", "", "extraction_error"}};
  for (const auto& c : cases) {
    write_text(dir / "p.tar.gz", c.bytes);
    auto result = extract_tar_gz(dir / "p.tar.gz", dir / (std::string("out-") + c.name));
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().code(), c.code) << c.name << ": " << result.error().display();
    EXPECT_FALSE(result.error().text().empty()) << c.name;
  }
}

TEST(ExtractTarGzTest, KeepsUserConfigAndReportsMissingArchive) {
  TempDir dir;
  write_text(dir / "p.tar.gz", gzip(make_tar({{.path = "client.toml", .data = "packaged"}})));
  write_text(dir / "out/client.toml", "mine");
  ASSERT_TRUE(run(extract_tar_gz_blocking(test_runtime(), dir / "p.tar.gz", dir / "out")).ok());
  EXPECT_EQ(read_text(dir / "out/client.toml"), "mine");
  auto missing = extract_tar_gz(dir / "none.tar.gz", dir / "out");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), "io_error");
}

}  // namespace
}  // namespace patcher
