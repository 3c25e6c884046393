#include "patcher/files/disk_space.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdio>
#include <string_view>

#include "patcher/archive/archive_size.hpp"
#include "patcher/transfer/download.hpp"
#include "patcher/transfer/resume.hpp"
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

// A raw deflate stream's bytes for `data`, with `flush` at its end.
std::string deflate_more(z_stream& z, std::string_view data, int flush) {
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  char buffer[64 * 1024];
  do {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    deflate(&z, flush);
    out.append(buffer, sizeof buffer - z.avail_out);
  } while (z.avail_out == 0);
  return out;
}

// A tar.gz holding one file of `size` zero bytes, made without deflating them all: once the
// window holds nothing but zeros, every further MiB of zeros deflates (up to a sync flush) to
// the same bytes, and the trailer's CRC-32 is combined from the pieces'.
std::string zeros_tar_gz(std::uint64_t size) {
  std::string header(512, '\0');
  const auto field = [&header](std::size_t at, const std::string& text) { header.replace(at, text.size(), text); };
  field(0, "zeros.bin");
  field(100, "0000644");
  field(108, "0000000");
  field(116, "0000000");
  char octal[16];
  std::snprintf(octal, sizeof octal, "%011llo", static_cast<unsigned long long>(size));
  field(124, octal);
  field(136, "00000000000");
  field(156, "0");
  field(257, std::string("ustar\0" "00", 8));
  field(148, "        ");
  unsigned sum = 0;
  for (unsigned char c : header) sum += c;
  std::snprintf(octal, sizeof octal, "%06o", sum);
  field(148, std::string(octal, 7));

  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10);
  out += deflate_more(z, header, Z_NO_FLUSH);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(header.data()), static_cast<uInt>(header.size()));
  const std::string mib(1 << 20, '\0');
  const uLong mib_crc = crc32(0, reinterpret_cast<const Bytef*>(mib.data()), static_cast<uInt>(mib.size()));
  std::uint64_t left = size + 1024;  // the file, then the two end-of-archive blocks
  std::string previous, steady;
  for (; left >= mib.size(); left -= mib.size()) {
    if (steady.empty()) {
      std::string piece = deflate_more(z, mib, Z_SYNC_FLUSH);
      if (piece == previous) steady = piece;
      previous = std::move(piece);
    }
    out += steady.empty() ? previous : steady;
    crc = crc32_combine(crc, mib_crc, static_cast<z_off_t>(mib.size()));
  }
  const std::string rest(left, '\0');
  out += deflate_more(z, rest, Z_FINISH);
  crc = crc32_combine(crc, crc32(0, reinterpret_cast<const Bytef*>(rest.data()), static_cast<uInt>(rest.size())),
                      static_cast<z_off_t>(rest.size()));
  deflateEnd(&z);
  const std::uint64_t total = 512 + size + 1024;
  for (std::uint64_t v : {static_cast<std::uint64_t>(crc), total}) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  }
  return out;
}

TEST(ArchiveSizeTest, TarGzGrowthIsReadFromItsEntries) {
  TempDir dir;
  const fs::path install = dir / "install";
  const std::string data(1 << 20, 'a');
  const std::string tar = patcher_test::make_tar({{.path = "a.bin", .data = data}, {.path = "sub/", .type = AE_IFDIR}});
  // Two members, the last only the end-of-archive blocks: the length field names those alone.
  const std::string two_members = gzip(tar.substr(0, tar.size() - 1024)) + gzip(tar.substr(tar.size() - 1024));
  struct Case {
    const char* name;
    std::string existing;  // content of install/a.bin beforehand, if any
    std::uint64_t growth;
  };
  const Case cases[] = {
      {"fresh", "", data.size()},
      {"replacing a shorter file", std::string(400 << 10, 'o'), data.size() - (400 << 10)},
      {"replacing a longer file", std::string(2 << 20, 'o'), 0},
  };
  for (const Case& c : cases) {
    fs::remove_all(install);
    if (!c.existing.empty()) write_text(install / "a.bin", c.existing);
    // The downloaded package lies in the installation it unpacks into; it is no file it replaces.
    const fs::path package = install / "p.tar.gz.tmp.download";
    write_text(package, two_members);
    auto growth = package_extraction_growth(package, "p.tar.gz", install);
    ASSERT_TRUE(growth.ok()) << c.name << ": " << growth.error().display();
    EXPECT_EQ(*growth, c.growth) << c.name;
  }

  write_text(dir / "broken.tar.gz", two_members.substr(0, two_members.size() - 30));
  auto broken = tar_gz_extraction_growth(dir / "broken.tar.gz", install);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().code(), "extraction_error");
  auto other = package_extraction_growth(dir / "broken.tar.gz", "p.7z", install);  // not unpacked
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(*other, 0u);
}

// 4 GiB and 64 MiB of zeros: the length field says 64 MiB. Counting stops once past the limit.
TEST(ArchiveSizeTest, TarGzBeyondFourGibibytesIsNotTakenForItsRemainder) {
  TempDir dir;
  const std::uint64_t size = (4ull << 30) + (64ull << 20);
  write_text(dir / "big.tar.gz", zeros_tar_gz(size));
  const std::uint64_t limit = 256ull << 20;
  auto growth = tar_gz_extraction_growth(dir / "big.tar.gz", dir / "install", limit);
  ASSERT_TRUE(growth.ok()) << growth.error().display();
  EXPECT_GT(*growth, limit);
  EXPECT_LE(*growth, size);
}

// A raw zip whose central directory claims `sizes` (through zip64 fields) for empty stored files.
std::string zip_claiming(const std::vector<std::uint64_t>& sizes) {
  const auto le = [](std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  std::string locals, central;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::string name = "f" + std::to_string(i);
    const std::uint64_t offset = locals.size();
    std::string zip64;
    le(zip64, 1, 2);
    le(zip64, 16, 2);
    le(zip64, sizes[i], 8);  // uncompressed
    le(zip64, 0, 8);         // compressed
    for (std::string* header : {&locals, &central}) {
      const bool local = header == &locals;
      le(*header, local ? 0x04034b50 : 0x02014b50, 4);
      if (!local) le(*header, 45, 2);  // made by
      le(*header, 45, 2);              // needed
      le(*header, 0, 2);               // flags
      le(*header, 0, 2);               // stored
      le(*header, 0, 4);               // time, date
      le(*header, 0, 4);               // crc
      le(*header, 0xffffffff, 4);      // sizes: in the zip64 field
      le(*header, 0xffffffff, 4);
      le(*header, name.size(), 2);
      le(*header, zip64.size(), 2);
      if (!local) {
        le(*header, 0, 2 + 2 + 2);  // comment length, disk, internal attributes
        le(*header, 0, 4);          // external attributes
        le(*header, offset, 4);
      }
      *header += name + zip64;
    }
  }
  std::string out = locals + central;
  le(out, 0x06054b50, 4);
  le(out, 0, 4);
  le(out, sizes.size(), 2);
  le(out, sizes.size(), 2);
  le(out, central.size(), 4);
  le(out, locals.size(), 4);
  le(out, 0, 2);
  return out;
}

TEST(ArchiveSizeTest, ZipClaimsAddUpWithoutWrapping) {
  TempDir dir;
  write_text(dir / "claims.zip", zip_claiming({1ull << 63, 1ull << 63, 5}));
  auto growth = zip_extraction_growth(dir / "claims.zip", dir / "install");
  ASSERT_TRUE(growth.ok()) << growth.error().display();
  EXPECT_EQ(*growth, UINT64_MAX);
}

}  // namespace
}  // namespace patcher
