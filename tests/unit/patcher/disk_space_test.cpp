#include "patcher/disk_space.hpp"

#include <gtest/gtest.h>

#include <random>

#include "patcher/archive_size.hpp"
#include "patcher/download.hpp"
#include "patcher/resume.hpp"
#include "support.hpp"

namespace patcher {
namespace {

namespace fs = std::filesystem;
using patcher_test::gzip;
using patcher_test::make_zip;
using patcher_test::run;
using patcher_test::test_runtime;
using patcher_test::TempDir;
using patcher_test::write_text;

TEST(DiskSpaceTest, RefusesWhenTheProbeReportsTooLittle) {
  TempDir dir;
  const fs::path install = dir / "not/created/yet";
  fs::path probed;
  auto probe_with = [&](core::Result<std::uint64_t, std::string> answer) -> FreeSpaceProbe {
    return [&probed, answer](const fs::path& folder) {
      probed = folder;
      return answer;
    };
  };
  struct Case {
    core::Result<std::uint64_t, std::string> free;
    std::uint64_t needed;
    bool refused;
  };
  const Case cases[] = {
      {std::uint64_t{1000}, 1000, false},
      {std::uint64_t{999}, 1000, true},
      {std::uint64_t{0}, 1, true},
      {std::uint64_t{5}, 0, false},
      {core::fail(std::string("Function not implemented")), 1ull << 40, false},  // unknown: go on
  };
  for (const auto& c : cases) {
    auto checked = ensure_free_space(install, c.needed, probe_with(c.free));
    EXPECT_EQ(probed, dir.path());  // the nearest folder that exists
    ASSERT_EQ(!checked.ok(), c.refused) << c.needed;
    if (!c.refused) continue;
    EXPECT_EQ(checked.error().code(), "insufficient_disk_space");
    EXPECT_EQ(checked.error().error_params().at("folder"), install.string());
    EXPECT_EQ(checked.error().needed_bytes(), c.needed);
    EXPECT_EQ(checked.error().free_bytes(), *c.free);
  }
}

// Nine of ten parts already on disk: only the tenth, with the margin, has to fit.
TEST(DiskSpaceTest, ContinuablePartialNeedsRoomForTheRestOnly) {
  TempDir dir;
  VerifiedDownload download;
  download.url = "http://127.0.0.1:1/p.zip";
  download.expected_sha256 = std::string(64, 'a');
  download.expected_size = 10000;
  download.resumable = true;
  const fs::path partial = dir / "p.zip.tmp.download";
  std::uint64_t free_bytes = 0;
  const FreeSpaceProbe probe = [&free_bytes](const fs::path&) -> core::Result<std::uint64_t, std::string> {
    return free_bytes;
  };
  const auto room = [&] {
    write_text(partial, std::string(9000, 'p'));
    EXPECT_TRUE(write_resume_record(partial, {download.url, *download.expected_sha256, "\"e\""}).ok());
    return run(ensure_room_to_download(test_runtime(), dir.path(), download, partial, probe));
  };
  free_bytes = 1000 + kDownloadSpaceMargin;
  EXPECT_TRUE(room().ok());
  EXPECT_TRUE(fs::exists(partial));  // kept to be continued
  free_bytes -= 1;
  auto refused = room();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().needed_bytes(), 1000 + kDownloadSpaceMargin);

  download.resumable = false;  // the same bytes, not continued: the whole package has to fit
  free_bytes = 9999 + kDownloadSpaceMargin;
  auto whole = room();
  ASSERT_FALSE(whole.ok());
  EXPECT_EQ(whole.error().needed_bytes(), 10000 + kDownloadSpaceMargin);
}

TEST(DiskSpaceTest, StatvfsAnswersForRealFolders) {
  TempDir dir;
  auto free_bytes = statvfs_free_bytes(dir.path());
  ASSERT_TRUE(free_bytes.ok()) << free_bytes.error();
  EXPECT_GT(*free_bytes, 0u);
  auto missing = statvfs_free_bytes(dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");
  EXPECT_EQ(nearest_existing_folder("relative/missing/dir"), fs::path("."));
}

TEST(ArchiveSizeTest, ZipGrowthCountsWrittenEntriesLessWhatTheyReplace) {
  TempDir dir;
  const fs::path archive = dir / "p.zip";
  make_zip(archive, {
                        {.name = "talvex", .data = std::string(1000, 'x')},
                        {.name = "assets/", .directory = true},
                        {.name = "assets/b.dat", .data = std::string(500, 'y')},
                        {.name = "../outside", .data = std::string(999, 'z')},
                        {.name = "cfg/client.toml", .data = std::string(777, 'c')},
                    });
  const fs::path install = dir / "install";
  auto fresh = zip_extraction_growth(archive, install);
  ASSERT_TRUE(fresh.ok()) << fresh.error().display();
  EXPECT_EQ(*fresh, 1500u);

  write_text(install / "talvex", std::string(400, 'o'));        // grows by 600
  write_text(install / "assets/b.dat", std::string(800, 'o'));  // shrinks: counts as 0
  auto update = zip_extraction_growth(archive, install);
  ASSERT_TRUE(update.ok());
  EXPECT_EQ(*update, 600u);

  write_text(dir / "not.zip", "not a zip archive");
  auto foreign = zip_extraction_growth(dir / "not.zip", install);
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().code(), "extraction_error");
}

TEST(ArchiveSizeTest, GzipTrailerGivesTheLastMembersLength) {
  std::mt19937 rng(7);
  std::string noise(300000, '\0');
  for (auto& c : noise) c = static_cast<char>(rng());
  const std::string text(50000, 'a');
  // ISIZE keeps the length modulo 2^32: as if the member were 4 GiB longer.
  std::string wrapped = gzip(noise);
  wrapped.replace(wrapped.size() - 4, 4, std::string("\x64\0\0\0", 4));
  using Range = std::pair<std::uint64_t, std::uint64_t>;
  struct Case {
    const char* name;
    std::string file;
    std::optional<Range> size;
  };
  const Case cases[] = {
      {"text", gzip(text), Range{50000, 50000}},
      {"incompressible", gzip(noise), Range{300000, 300000}},
      {"wrapped length: the remainder", wrapped, Range{100, 100}},
      {"two members: the last one's", gzip(noise) + gzip(text), Range{50000, 50000}},
      {"zero padding hides the trailer", gzip(text) + std::string(512, '\0'), std::nullopt},
      {"not gzip", std::string(100, 'x'), std::nullopt},
      {"too short", std::string("\x1f\x8b", 2), std::nullopt},
  };
  TempDir dir;
  for (const auto& c : cases) {
    write_text(dir / "f.gz", c.file);
    const auto size = gzip_uncompressed_size(dir / "f.gz");
    ASSERT_EQ(size.has_value(), c.size.has_value()) << c.name;
    if (!size) continue;
    EXPECT_GE(*size, c.size->first) << c.name;
    EXPECT_LE(*size, c.size->second) << c.name;
  }
}

}  // namespace
}  // namespace patcher
