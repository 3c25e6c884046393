#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>

#include <functional>
#include <random>

#include "patcher/archive/extractor.hpp"
#include "patcher/files/safe_path.hpp"
#include "small_file_system.hpp"
#include "support.hpp"

namespace patcher {
namespace {

using patcher_test::gzip;
using patcher_test::make_tar;
using patcher_test::make_zip;
using patcher_test::mode_of;
using patcher_test::read_text;
using patcher_test::run;
using patcher_test::run_unprivileged;
using patcher_test::TarEntry;
using patcher_test::TempDir;
using patcher_test::test_runtime;
using patcher_test::tree;
using patcher_test::write_text;
using patcher_test::ZipEntry;

mode_t umask_now() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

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
  EXPECT_EQ(mode_of(out / "talvex"), 0755u & ~umask_now());
  EXPECT_EQ(mode_of(out / "assets/readme.txt"), 0600u);
  EXPECT_EQ(mode_of(out / "plain.bin"), 0755u & ~umask_now());
  EXPECT_EQ(mode_of(out / "dos-ro.txt"), (0444u & ~umask_now()) | 0600u);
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

TEST(ExtractZipTest, CrcMismatchIsIoAndKeepsWhatWasWritten) {
  TempDir dir;
  const fs::path archive = dir / "p.zip";
  // Entries are extracted largest first, several at once: the larger one is under way when the
  // damaged one fails, and stays.
  make_zip(archive, {{.name = "first", .data = "first entry, the larger of the two entries", .stored = true},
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
  EXPECT_EQ(read_text(dir / "out/first"), "first entry, the larger of the two entries");
}

TEST(ExtractZipTest, OpenAndFormatFailures) {
  TempDir dir;
  auto missing = extract_zip(dir / "missing.zip", dir / "out");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "I/O error: " + (dir / "missing.zip").string() + ": No such file or directory");
  write_text(dir / "junk.zip", "this is not a zip archive at all");
  auto junk = extract_zip(dir / "junk.zip", dir / "out");
  ASSERT_FALSE(junk.ok());
  EXPECT_EQ(junk.error().code(), "extraction_error");
  EXPECT_FALSE(fs::exists(dir / "out"));  // the reader fails before the destination is made
}

TEST(ExtractZipTest, BlockingVariantRunsOnThePool) {
  TempDir dir;
  make_zip(dir / "p.zip", {{.name = "f", .data = "data"}});
  ASSERT_TRUE(run(extract_zip_async(test_runtime(), dir / "p.zip", dir / "out")).ok());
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

// Small entries are written by writer threads, large ones as they are read: for a name that
// occurs more than once, the archive's last entry still wins.
TEST(ExtractTarGzTest, LaterEntriesOfOneNameWin) {
  TempDir dir;
  const std::string large(5 << 20, 'L');
  std::vector<TarEntry> entries{{.path = "small-small", .data = "first"}, {.path = "large-small", .data = large}};
  // Enough writes of one name queued that they are still pending when the large entry comes.
  for (int i = 0; i < 300; ++i) entries.push_back({.path = "small-large", .data = "early " + std::to_string(i)});
  entries.insert(entries.end(), {{.path = "small-small", .data = "second"},
                                 {.path = "small-large", .data = large},
                                 {.path = "large-small", .data = "second"},
                                 {.path = "d/f", .data = "inside"},
                                 {.path = "d", .type = AE_IFDIR, .mode = 0755}});
  write_text(dir / "p.tar.gz", gzip(make_tar(entries)));
  auto done = extract_tar_gz(dir / "p.tar.gz", dir / "out");
  ASSERT_TRUE(done.ok()) << done.error().display();
  EXPECT_EQ(read_text(dir / "out/small-small"), "second");
  EXPECT_EQ(read_text(dir / "out/small-large"), large);
  EXPECT_EQ(read_text(dir / "out/large-small"), "second");
  EXPECT_EQ(read_text(dir / "out/d/f"), "inside");
  EXPECT_EQ(tree(dir / "out"), (std::vector<std::string>{"d", "d/f", "large-small", "small-large", "small-small"}));
}

// An entry that cannot be put in place is the first that fails, as unpacking one entry after the
// other would find, and nothing after it is written: a file, then an entry inside it; a folder,
// then a file of its name. Skipped entries (a link) and a large entry come after it.
TEST(ExtractTarGzTest, FirstFailureInArchiveOrderEndsIt) {
  struct Case {
    std::vector<TarEntry> first;
    std::string failing;  // relative to the destination
    std::string error;
  };
  const std::vector<Case> cases{
      {{{.path = "blocker", .data = "a file"}, {.path = "blocker/child.txt", .data = "x"}},
       "blocker/child.txt", "Not a directory"},
      {{{.path = "blocker", .type = AE_IFDIR, .mode = 0755}, {.path = "blocker", .data = "a file"}},
       "blocker", "Is a directory"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    std::vector<TarEntry> entries = c.first;
    for (int i = 0; i < 98; ++i) {
      entries.push_back({.path = "later/" + std::to_string(i), .data = "late"});
      if (i == 50) entries.push_back({.path = "later/link", .type = AE_IFLNK, .link = "0"});
    }
    entries.push_back({.path = "later/large", .data = std::string(5 << 20, 'L')});
    write_text(dir / "p.tar.gz", gzip(make_tar(entries)));
    for (int round = 0; round < 20; ++round) {  // writers race: give every order a chance
      fs::remove_all(dir / "out");
      auto done = extract_tar_gz(dir / "p.tar.gz", dir / "out");
      ASSERT_FALSE(done.ok()) << c.failing;
      ASSERT_EQ(done.error().display(), "I/O error: " + (dir / "out" / c.failing).string() + ": " + c.error);
      ASSERT_EQ(tree(dir / "out"), std::vector<std::string>{"blocker"}) << c.failing;
    }
  }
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
                        {"empty", "", "extraction_error"},
                        {"data after padding", good + std::string(100, '\0') + "junk", "extraction_error"},
                        {"garbage instead of a member", good + "junk", "extraction_error"}};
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
  ASSERT_TRUE(run(extract_tar_gz_async(test_runtime(), dir / "p.tar.gz", dir / "out")).ok());
  EXPECT_EQ(read_text(dir / "out/client.toml"), "mine");
  auto missing = extract_tar_gz(dir / "none.tar.gz", dir / "out");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), "io_error");
}

// Each case installs one file "f" twice (a first install, then a repair over it) as a user whom
// file modes bind, and checks the final mode and content.
TEST(ExtractReplaceTest, FilesAreReplacedWithMaskedModes) {
  const mode_t saved_umask = ::umask(022);
  const std::string exe = read_text("/bin/sleep");
  const auto zip_with = [](std::uint32_t unix_mode, std::string data) {
    return [=](const fs::path& archive) {
      make_zip(archive, {{.name = "f", .data = data, .host = ZIP_OPSYS_UNIX, .attributes = unix_mode << 16}});
    };
  };
  const auto tar_gz_with = [](mode_t mode, std::string data, std::string tail) {
    return [=](const fs::path& archive) { write_text(archive, gzip(make_tar({{.path = "f", .data = data, .mode = mode}})) + tail); };
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> build;  // writes the archive
    bool tar_gz;
    std::string before;  // an existing target "f" with mode 0444 (empty: none)
    bool running;        // the existing target is a running executable
    mode_t mode;
    std::string content;
  };
  const Case cases[] = {
      {"zip 0444", zip_with(0100444, "ro"), false, "", false, 0644, "ro"},
      {"zip 0000", zip_with(0100000, "none"), false, "", false, 0600, "none"},
      {"zip 0666", zip_with(0100666, "rw"), false, "", false, 0644, "rw"},
      {"zip 04755", zip_with(0104755, "suid"), false, "", false, 0755, "suid"},
      {"zip symlink entry", zip_with(0120777, "../target"), false, "", false, 0755, "../target"},
      {"tar 06777", tar_gz_with(06777, "all", ""), true, "", false, 0755, "all"},
      {"existing read-only target", zip_with(0100644, "new"), false, "old", false, 0644, "new"},
      {"running target", zip_with(0100755, exe), false, exe, true, 0755, exe},
      {"gzip zero padding", tar_gz_with(0644, "padded", std::string(10240, '\0')), true, "", false, 0644, "padded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path archive = dir / "p";
    c.build(archive);
    const fs::path out = dir / "out";
    fs::create_directories(out);
    pid_t child = -1;
    if (!c.before.empty()) {
      write_text(out / "f", c.before);
      fs::permissions(out / "f", c.running ? fs::perms(0755) : fs::perms(0444));
    }
    if (c.running) {
      const std::string path = (out / "f").string();
      char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("30"), nullptr};
      ASSERT_EQ(::posix_spawn(&child, path.c_str(), nullptr, nullptr, argv, environ), 0);
    }
    const std::string outcome = run_unprivileged([&] {
      for (int pass = 0; pass < 2; ++pass) {
        auto done = c.tar_gz ? extract_tar_gz(archive, out) : extract_zip(archive, out);
        if (!done) return done.error().display();
      }
      return std::string();
    }, dir.path());
    if (child > 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    EXPECT_EQ(outcome, "");
    EXPECT_EQ(mode_of(out / "f"), c.mode);
    EXPECT_EQ(read_text(out / "f"), c.content);
    EXPECT_FALSE(fs::is_symlink(out / "f"));
    EXPECT_EQ(tree(out), std::vector<std::string>{"f"});  // no temporary file is left
  }
  ::umask(saved_umask);
}

// A paused run's extraction starts no further entry and says why it stopped.
TEST(ExtractCancelTest, FiredTokenStopsBeforeTheNextEntry) {
  TempDir dir;
  make_zip(dir / "p.zip", {{.name = "a.txt", .data = "a"}, {.name = "b.txt", .data = "b"}});
  write_text(dir / "p.tar.gz", gzip(make_tar({{.path = "a.txt", .data = "a"}, {.path = "b.txt", .data = "b"}})));
  runtime::CancellationToken token;
  token.cancel();
  for (const bool tar_gz : {false, true}) {
    SCOPED_TRACE(tar_gz ? "tar.gz" : "zip");
    const fs::path out = dir / (tar_gz ? "out-tar" : "out-zip");
    auto done = tar_gz ? extract_tar_gz(dir / "p.tar.gz", out, {&token}) : extract_zip(dir / "p.zip", out, {&token});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().command_error(), "update_cancelled: The update was paused.");
    EXPECT_EQ(tree(out), std::vector<std::string>{});
    runtime::CancellationToken idle;
    std::vector<std::string> written;
    ASSERT_TRUE(tar_gz ? extract_tar_gz(dir / "p.tar.gz", out, {&idle, &written})
                       : extract_zip(dir / "p.zip", out, {&idle, &written}));
    EXPECT_EQ(tree(out), (std::vector<std::string>{"a.txt", "b.txt"}));
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, (std::vector<std::string>{"a.txt", "b.txt"}));
  }
}

TEST(ExtractReplaceTest, IoErrorsNameThePath) {
  TempDir dir;
  make_zip(dir / "p.zip", {{.name = "sub/f", .data = "x"}});
  write_text(dir / "out/sub", "a file where a folder should be");
  auto result = extract_zip(dir / "p.zip", dir / "out");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display(), "I/O error: " + (dir / "out/sub/f").string() + ": Not a directory");
}

// A disk that fills up half way through: the extraction fails with the write's error, and every
// file is whole, the old one or the new one; no temporary file stays.
TEST(ExtractReplaceTest, FullDiskFailsCleanly) {
  TempDir dir;
  std::mt19937 rng(3);
  std::string noise(6 << 20, '\0');
  for (auto& c : noise) c = static_cast<char>(rng());
  const std::string old_file(1 << 20, 'o'), new_file(1 << 20, 'n');
  make_zip(dir / "p.zip", {{.name = "talvex", .data = new_file}, {.name = "assets/a.bin", .data = new_file},
                           {.name = "assets/big.bin", .data = noise}});
  write_text(dir / "p.tar.gz", gzip(make_tar({{.path = "talvex", .data = new_file},
                                              {.path = "assets/a.bin", .data = new_file},
                                              {.path = "assets/big.bin", .data = noise}})));
  const fs::path out = dir / "small";
  talvex::testing::SmallFileSystem small(out, "size=4m");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << small.error();
  for (const char* archive : {"p.zip", "p.tar.gz"}) {
    SCOPED_TRACE(archive);
    for (const char* name : {"talvex", "assets/a.bin", "assets/big.bin"}) fs::remove(out / name);
    write_text(out / "talvex", old_file);
    write_text(out / "assets/a.bin", old_file);
    const fs::path package = dir / archive;
    auto result = std::string_view(archive).ends_with(".zip") ? extract_zip(package, out) : extract_tar_gz(package, out);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code(), "io_error");
    EXPECT_NE(result.error().display().find("No space left on device"), std::string::npos) << result.error().display();
    for (const char* name : {"talvex", "assets/a.bin"}) {
      const std::string now = read_text(out / name);
      EXPECT_TRUE(now == old_file || now == new_file) << name << ": " << now.size() << " bytes";
    }
    EXPECT_FALSE(fs::exists(out / "assets/big.bin"));
    EXPECT_EQ(tree(out), (std::vector<std::string>{"assets", "assets/a.bin", "talvex"}));
  }
}

TEST(PackageNameTest, OnlyOnePlainComponent) {
  for (const char* good : {"talvex-1.0.0.zip", "a..b.tar.gz", ".hidden.zip"}) EXPECT_TRUE(is_plain_file_name(good)) << good;
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "../x.zip", "/tmp/x.zip", "sub/x.zip", "x\\y.zip", "C:x.zip",
                                std::string("x\0.zip", 6)}) {
    EXPECT_FALSE(is_plain_file_name(bad)) << bad;
  }
}

}  // namespace
}  // namespace patcher
