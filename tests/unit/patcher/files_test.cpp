// Markers, atomic writes, file hashing and the streaming writer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "core/crypto.hpp"
#include "patcher/check/markers.hpp"
#include "patcher/transfer/download.hpp"
#include "patcher/transfer/stream_writer.hpp"
#include "support.hpp"

namespace patcher {
namespace {

using patcher_test::read_text;
using patcher_test::run;
using patcher_test::TempDir;
using patcher_test::test_runtime;
using patcher_test::tree;
using patcher_test::write_text;

// The letters in this value matter: a value of digits alone would look the same in both cases, and
// the upper-case row in the table below would prove nothing.
const std::string kHash = "3fa29c01aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

TEST(MarkerTest, Divergence) {
  TempDir dir;
  const fs::path marker = dir / ".sprites_version";
  struct Case {
    std::optional<std::string> content;  // none: no marker file
    std::optional<std::string> expected;
    bool divergent;
  };
  const Case cases[] = {
      {kHash, kHash, false},
      {"3FA29C01AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n", kHash, false},
      {kHash, "  " + kHash + " ", false},
      {"other", kHash, true},
      {std::nullopt, kHash, true},
      {std::nullopt, "   ", false},  // a blank fingerprint is never divergent
      {std::nullopt, std::nullopt, false},
      {std::string("\xff\xfe", 2), kHash, true},  // not UTF-8: read as the empty text
      {"", kHash, true},
      {kHash + std::string(64 * 1024, ' '), kHash, true},  // too long for a marker: not read
  };
  for (const auto& c : cases) {
    fs::remove(marker);
    if (c.content) write_text(marker, *c.content);
    EXPECT_EQ(run(has_divergent_marker_async(test_runtime(), marker, c.expected)), c.divergent)
        << c.content.value_or("<none>") << " vs " << c.expected.value_or("<none>");
  }
  fs::create_directory(dir / "folder");  // unreadable as text
  EXPECT_TRUE(run(has_divergent_marker_async(test_runtime(), dir / "folder", kHash)));
}

TEST(MarkerTest, DirEmpty) {
  TempDir dir;
  EXPECT_TRUE(run(is_dir_empty_async(test_runtime(), dir / "missing")));
  EXPECT_TRUE(run(is_dir_empty_async(test_runtime(), dir.path())));
  write_text(dir / "file", "x");
  EXPECT_TRUE(run(is_dir_empty_async(test_runtime(), dir / "file")));  // not a folder: cannot be listed
  EXPECT_FALSE(run(is_dir_empty_async(test_runtime(), dir.path())));
}

TEST(MarkerTest, WriteAndClearVersionMarkers) {
  TempDir dir;
  ASSERT_TRUE(run(clear_version_markers_async(test_runtime(), dir.path())).ok());  // nothing there yet

  RemoteManifest m;
  m.game_version = "1.4.2";
  m.tag = "v1.4.2";
  ReleaseTarget r{"g.zip", "u", " ABC ", 1};
  ASSERT_TRUE(run(write_version_markers_async(test_runtime(), dir.path(), m, r)).ok());
  EXPECT_EQ(read_text(dir / ".current_version"), " ABC ");  // exactly as in the manifest
  EXPECT_EQ(read_text(dir / "version.json"),
            "{\n  \"game_version\": \"1.4.2\",\n  \"sha256\": \" ABC \",\n  \"tag\": \"v1.4.2\"\n}");

  for (const char* p : {"assets/.sprites_version", "assets/minimap/hd/.minimap_version", "assets/locales/.locales_version"}) {
    write_text(dir / p, "x");
  }
  write_text(dir / "assets/keep.txt", "x");
  ASSERT_TRUE(run(clear_version_markers_async(test_runtime(), dir.path())).ok());
  EXPECT_EQ(tree(dir.path()), (std::vector<std::string>{"assets", "assets/keep.txt", "assets/locales", "assets/minimap",
                                                         "assets/minimap/hd"}));
}

TEST(MarkerTest, RefreshRewritesEveryMarkerThatDiffers) {
  RemoteManifest m;
  m.game_version = "1.4.2";
  m.tag = "v1.4.2";
  const ReleaseTarget r{"g.zip", "u", kHash, 1};
  const std::string record = installation_record(m, r);
  struct Case {
    const char* name;
    std::optional<std::string> release_marker;  // none: missing
    std::optional<std::string> record;
  };
  const Case cases[] = {
      {"both current", kHash, record},
      {"damaged record", kHash, record.substr(0, 10)},
      {"stale record", kHash, "{\"game_version\": \"1.4.1\"}"},
      {"missing record", kHash, std::nullopt},
      {"stale release marker", "other", record},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (c.release_marker) write_text(dir / ".current_version", *c.release_marker);
    if (c.record) write_text(dir / "version.json", *c.record);
    const auto inode = [&](const char* name) {
      struct stat st {};
      return ::stat((dir / name).c_str(), &st) == 0 ? st.st_ino : 0;
    };
    const auto before = std::pair{inode(".current_version"), inode("version.json")};
    ASSERT_TRUE(run(refresh_version_markers_async(test_runtime(), dir.path(), m, r)).ok()) << c.name;
    EXPECT_EQ(read_text(dir / ".current_version"), kHash) << c.name;
    EXPECT_EQ(read_text(dir / "version.json"), record) << c.name;
    const bool current = c.release_marker == kHash && c.record == record;
    EXPECT_EQ(std::pair(inode(".current_version"), inode("version.json")) == before, current) << c.name;
  }
}

TEST(MarkerTest, InvalidateDropsAMarkerNamingAnotherRelease) {
  TempDir dir;
  const fs::path marker = dir / "assets/.sprites_version";
  ASSERT_TRUE(run(invalidate_marker_async(test_runtime(), marker, kHash)).ok());  // none there
  struct Case {
    std::string content;
    std::string fingerprint;
    bool kept;
  };
  const Case cases[] = {
      {kHash + "\n", kHash, true},
      {"older", kHash, false},
      {kHash, "", false},  // a module without a fingerprint vouches for nothing
  };
  for (const Case& c : cases) {
    write_text(marker, c.content);
    ASSERT_TRUE(run(invalidate_marker_async(test_runtime(), marker, c.fingerprint)).ok());
    EXPECT_EQ(fs::exists(marker), c.kept) << c.content << " / " << c.fingerprint;
  }
}

TEST(MarkerTest, ClearStopsAtTheFirstFailure) {
  TempDir dir;
  write_text(dir / ".current_version", "a");
  fs::create_directories(dir / "version.json" / "inner");  // a folder cannot be unlinked
  write_text(dir / "assets/.sprites_version", "s");
  auto cleared = run(clear_version_markers_async(test_runtime(), dir.path()));
  ASSERT_FALSE(cleared.ok());
  EXPECT_EQ(cleared.error().code(), "io_error");
  EXPECT_FALSE(fs::exists(dir / ".current_version"));
  EXPECT_TRUE(fs::exists(dir / "assets/.sprites_version"));  // later markers stay
}

TEST(AtomicWriteTest, CreatesFoldersAndReplaces) {
  TempDir dir;
  const fs::path target = dir / "a/b/c.txt";
  // The folders a and a/b do not exist yet; the write creates them.
  ASSERT_TRUE(run(write_bytes_atomic(test_runtime(), target, "one")).ok());
  ASSERT_TRUE(run(write_bytes_atomic(test_runtime(), target, "two")).ok());
  EXPECT_EQ(read_text(target), "two");
  EXPECT_EQ(tree(dir / "a/b"), std::vector<std::string>{"c.txt"});
  // A temporary file left by an interrupted write is no obstacle, for a new file or a replaced one.
  for (const char* name : {"c.txt", "d.txt"}) {
    // The stale file has the name the writer itself uses, the target name plus .tmp.download, so
    // it has to be overwritten or bypassed and not treated as a conflict.
    write_text(dir / "a/b" / (std::string(name) + ".tmp.download"), "stale");
    ASSERT_TRUE(run(write_bytes_atomic(test_runtime(), dir / "a/b" / name, "three")).ok());
    EXPECT_EQ(read_text(dir / "a/b" / name), "three");
  }
  EXPECT_FALSE(fs::exists(dir / "a/b/c.txt.tmp.download"));  // a replacement goes through it
  // umask() can be read only by setting it, so the lambda sets 0 and puts the old value back at
  // once. With a umask of 022 the expected mode is 0666 & ~022 = 0644, that of any ordinarily
  // created file.
  EXPECT_EQ(patcher_test::mode_of(target), 0666 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
}

TEST(AtomicWriteTest, FailedRenameLeavesNoTemporaryFile) {
  TempDir dir;
  fs::create_directories(dir / "taken" / "child");  // renaming a file onto a non-empty folder fails
  auto written = run(write_bytes_atomic(test_runtime(), dir / "taken", "x"));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().code(), "io_error");
  // The temporary file sits beside the target until the rename, so a rename that fails has to be
  // followed by its removal.
  EXPECT_FALSE(fs::exists(dir / "taken.tmp.download"));

  write_text(dir / "plain", "x");  // a file where a parent folder should be
  auto nested = run(write_bytes_atomic(test_runtime(), dir / "plain" / "f", "x"));
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error().display(), "I/O error: Not a directory");
}

TEST(FileHashTest, DigestsMatchInAnyLetterCaseAndSpacing) {
  EXPECT_TRUE(digest_matches("abcdef", "  ABCDEF\n"));
  EXPECT_FALSE(digest_matches("abcdef", "abcde"));
}

TEST(StreamWriterTest, WritesAndHashesAcrossBlocks) {
  TempDir dir;
  std::mt19937 gen(7);
  // The data runs past kBlocks full blocks, so a mistake in the order or reuse of blocks would
  // show in the digest or in the file.
  std::string data(StreamWriter::kBlockSize * (StreamWriter::kBlocks + 3) + 12345, '\0');
  for (auto& c : data) c = static_cast<char>(gen());
  auto writer = StreamWriter::create(dir / "out", true);
  ASSERT_TRUE(writer.ok());
  std::size_t offset = 0;
  for (std::size_t size = 1; offset < data.size(); size = size * 3 + 1) {  // odd-sized chunks
    // The remainder plus one keeps a chunk between 1 and 700000 bytes, so the loop moves on each
    // round: 2, 5, 14, 41 and so on. The minimum makes the last chunk end exactly with the data.
    const std::size_t n = std::min(size % 700000 + 1, data.size() - offset);
    ASSERT_TRUE((*writer)->write(std::string_view(data).substr(offset, n)).ok());
    offset += n;
  }
  auto digest = (*writer)->finish();
  ASSERT_TRUE(digest.ok()) << digest.error();
  // The first star opens the result, the second the optional digest, which is empty when the
  // writer was created with false.
  EXPECT_EQ(**digest, core::sha256_hex(data));
  EXPECT_EQ(read_text(dir / "out"), data);

  auto empty = StreamWriter::create(dir / "empty", true);
  EXPECT_EQ(*(*empty)->finish().value(), core::sha256_hex(""));
  auto plain = StreamWriter::create(dir / "plain", false);
  ASSERT_TRUE((*plain)->write("abc").ok());
  EXPECT_FALSE((*plain)->finish().value().has_value());
  EXPECT_EQ(read_text(dir / "plain"), "abc");
}

// A write the file system refuses (here: past the process's file size limit, in a child process)
// is reported by a later write or by finish.
TEST(StreamWriterTest, ReportsWriteFailures) {
  TempDir dir;
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    const struct rlimit limit = {1 << 20, 1 << 20};
    std::string text = "cannot limit the file size";
    if (::signal(SIGXFSZ, SIG_IGN) != SIG_ERR && ::setrlimit(RLIMIT_FSIZE, &limit) == 0) {
      auto writer = StreamWriter::create(dir / "limited", true);
      const std::string block(StreamWriter::kBlockSize, 'x');
      core::Status status;
      for (int i = 0; i < 64 && status.ok(); ++i) status = (*writer)->write(block);
      auto finished = (*writer)->finish();
      text = status.ok() && finished.ok() ? "no failure" : status.ok() ? finished.error() : status.error();
    }
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(text, "File too large");
}

// A partial file is taken only for a regular file at that very name: the stream never writes
// through a link, never waits on a FIFO, and takes a name held by a folder afresh.
TEST(StreamWriterTest, WritesOnlyRegularFilesAtTheNameItself) {
  TempDir dir;
  write_text(dir / "outside", "outside");
  fs::create_symlink(dir / "outside", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directories(dir / "folder/inside");
  for (const char* name : {"link", "fifo", "folder"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(StreamWriter::create(dir / name, true, true).ok());  // nothing to continue
    auto fresh = StreamWriter::create(dir / name, true);
    ASSERT_TRUE(fresh.ok()) << fresh.error();
    ASSERT_TRUE((*fresh)->write("new").ok());
    ASSERT_TRUE((*fresh)->finish().ok());
    EXPECT_EQ(read_text(dir / name), "new");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / name)));
  }
  EXPECT_EQ(read_text(dir / "outside"), "outside");
}

}  // namespace
}  // namespace patcher
