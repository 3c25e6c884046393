#include <gtest/gtest.h>
#include <zlib.h>

#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>

#include "patcher/archive/zip_entry_reader.hpp"
#include "patcher/archive/zip_handle.hpp"
#include "patcher/archive/zip_parallel.hpp"
#include "support.hpp"

namespace patcher {
namespace {

namespace fs = std::filesystem;
using patcher_test::make_zip;
using patcher_test::read_text;
using patcher_test::TempDir;
using patcher_test::write_text;
using patcher_test::ZipEntry;

// The same seed gives the same bytes on each run, and random bytes hardly compress, so an entry
// keeps roughly its size in the archive.
std::string noise(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// Reads until the reader returns 0 bytes, which marks the end of the entry. An error from opening
// or from any read, a CRC mismatch included, discards what was read so far.
core::Result<std::string, std::string> read_entry(zip_t* archive, zip_uint64_t index, std::size_t block) {
  auto reader = ZipEntryReader::open(archive, index);
  if (!reader) return core::fail(std::move(reader).error());
  std::string out, buffer(block, '\0');
  for (;;) {
    auto n = (*reader)->read(buffer.data(), buffer.size());
    if (!n) return core::fail(std::move(n).error());
    if (*n == 0) return out;
    out.append(buffer.data(), *n);
  }
}

// Gives the CRC-32 low byte first, as zip headers store it: 0x12345678 becomes 78 56 34 12.
std::string crc_bytes(const std::string& data) {
  const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
  return std::string{static_cast<char>(crc & 0xff), static_cast<char>((crc >> 8) & 0xff),
                     static_cast<char>((crc >> 16) & 0xff), static_cast<char>(crc >> 24)};
}

// Replaces every copy of `from` in the file (the local header and the central directory).
void replace_all(const fs::path& file, const std::string& from, const std::string& to) {
  std::string bytes = read_text(file);
  // The search goes on after the inserted bytes, so they are never matched themselves. Callers
  // pass a replacement of equal length, which keeps the offsets stored in the archive valid.
  for (std::size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size())) {
    bytes.replace(at, from.size(), to);
  }
  write_text(file, bytes);
}

TEST(ZipEntryReaderTest, ReadsDeflatedAndStoredEntriesChecked) {
  TempDir dir;
  // Long runs around a stretch of noise, 1101000 bytes in all, so a small compressed input grows
  // into far more output than one block holds.
  const std::string text = std::string(700000, 'a') + noise(1000, 1) + std::string(400000, 'b');
  const std::vector<ZipEntry> entries{
      {.name = "text.txt", .data = text},
      {.name = "noise.bin", .data = noise(300000, 2)},
      {.name = "stored.bin", .data = noise(5000, 3), .stored = true},
      {.name = "empty", .data = ""},
  };
  make_zip(dir / "p.zip", entries);
  auto zip = open_zip_readonly(dir / "p.zip");
  ASSERT_TRUE(zip.ok()) << zip.error();
  for (zip_uint64_t i = 0; i < entries.size(); ++i) {
    // Blocks of 7 bytes make the reader stop and resume many times within an entry, while 65536
    // takes the small entries in one go.
    for (std::size_t block : {std::size_t{7}, std::size_t{65536}}) {
      auto content = read_entry(zip->get(), i, block);
      ASSERT_TRUE(content.ok()) << entries[i].name << ": " << content.error();
      // A plain comparison in EXPECT_TRUE keeps a failure from printing the whole content, as
      // EXPECT_EQ would.
      EXPECT_TRUE(*content == entries[i].data) << entries[i].name << " / " << block;
    }
  }
}

TEST(ZipEntryReaderTest, RefusesContentThatDoesNotMatchItsCrc) {
  const std::string deflated = std::string(20000, 'x') + noise(20000, 4);
  const std::string stored = noise(3000, 5);
  for (const auto& [entry, wrong_crc] : {std::pair{ZipEntry{.name = "d", .data = deflated}, crc_bytes("other")},
                                         std::pair{ZipEntry{.name = "s", .data = stored, .stored = true}, crc_bytes("x")}}) {
    TempDir dir;
    make_zip(dir / "p.zip", {entry});
    // Only the recorded CRC changes. The data still unpacks without error, so the mismatch can be
    // found only by comparing checksums.
    replace_all(dir / "p.zip", crc_bytes(entry.data), wrong_crc);
    auto zip = open_zip_readonly(dir / "p.zip");
    ASSERT_TRUE(zip.ok()) << zip.error();
    auto content = read_entry(zip->get(), 0, 65536);
    ASSERT_FALSE(content.ok()) << entry.name;
    EXPECT_EQ(content.error(), "CRC error") << entry.name;
  }
}

// "dup" and "x/../dup" lead to the same path, so only the later one may remain. The different
// spelling is needed because make_zip would replace an entry of the same name.
TEST(ZipParallelTest, OrderKeepsTheLastEntryPerPathFoldersFirstThenLargeFiles) {
  TempDir dir;
  make_zip(dir / "p.zip", {
                              {.name = "small", .data = std::string(10, 's')},
                              {.name = "d/", .directory = true},
                              {.name = "dup", .data = std::string(500, '1')},
                              {.name = "big", .data = noise(ExtractionOrder::kLargeFile, 6)},
                              {.name = "bigger", .data = noise(ExtractionOrder::kLargeFile + 1, 7), .stored = true},
                              {.name = "x/../dup", .data = std::string(7, '2')},
                              {.name = "mid", .data = std::string(100, 'm')},
                          });
  auto zip = open_zip_readonly(dir / "p.zip");
  ASSERT_TRUE(zip.ok());
  const ExtractionOrder order = parallel_extraction_order(zip->get());
  auto names = [&](const std::vector<zip_uint64_t>& indices) {
    std::vector<std::string> out;
    for (auto i : indices) out.push_back(zip_get_name(zip->get(), i, 0));
    return out;
  };
  EXPECT_EQ(names(order.folders), std::vector<std::string>{"d/"});
  // Large files come first, biggest first, and a file of exactly kLargeFile bytes counts as large.
  // The rest keep their archive order.
  EXPECT_EQ(names(order.files), (std::vector<std::string>{"bigger", "big", "small", "x/../dup", "mid"}));
  // Each number is the position in order.files where a run starts: "bigger" at 0, "big" at 1, and
  // from 2 on the three small files together.
  EXPECT_EQ(order.runs, (std::vector<std::size_t>{0, 1, 2}));  // each large file alone, then one folder
}

TEST(ZipParallelTest, RunsEveryEntryOnceFoldersBeforeFilesAndStopsAtAFailure) {
  TempDir dir;
  std::vector<ZipEntry> entries{{.name = "a/", .directory = true}, {.name = "b/", .directory = true}};
  // Sizes and seeds differ per file, so content delivered under the wrong index would not match.
  for (int i = 0; i < 120; ++i) entries.push_back({.name = "a/f" + std::to_string(i), .data = noise(2000 + i, i)});
  make_zip(dir / "p.zip", entries);
  auto zip = open_zip_readonly(dir / "p.zip");
  ASSERT_TRUE(zip.ok());
  const ExtractionOrder order = parallel_extraction_order(zip->get());

  // Guards `seen`, which the work function fills from several threads.
  std::mutex mutex;
  std::vector<std::string> seen;
  auto read_all = [&](zip_t* archive, zip_uint64_t index) -> core::Result<void, PatcherError> {
    auto content = read_entry(archive, index, 4096);  // each thread reads through its own handle
    // Taken only after the read, so that the reads themselves can overlap. It is held to the end,
    // which keeps seen.back() this entry's own name.
    std::lock_guard lock(mutex);
    seen.push_back(entries[index].name);
    if (!content || *content != entries[index].data) return core::fail(PatcherError::extraction("bad " + seen.back()));
    return {};
  };
  ASSERT_TRUE(run_zip_entries_parallel(dir / "p.zip", order, 6, read_all).ok());
  ASSERT_EQ(seen.size(), entries.size());
  // As many distinct names as calls means that no entry ran twice.
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), entries.size());
  // The two folders may finish in either order. A name is added only after its read, so both were
  // done before any file was.
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.begin() + 2), (std::set<std::string>{"a/", "b/"}));

  // One work function returns an error and the other throws. Just one entry fails in each, so the
  // expected text does not depend on which thread gets there first.
  const std::pair<const char*, ZipEntryWork> failing[] = {
      {"Archive extraction error: no room for a/f7",
       [&](zip_t*, zip_uint64_t index) -> core::Result<void, PatcherError> {
         if (entries[index].name == "a/f7") return core::fail(PatcherError::extraction("no room for a/f7"));
         return {};
       }},
      {"Archive extraction error: extraction worker failed: boom",
       [&](zip_t*, zip_uint64_t index) -> core::Result<void, PatcherError> {
         if (entries[index].name == "a/f50") throw std::runtime_error("boom");
         return {};
       }},
  };
  for (const auto& [text, work] : failing) {
    auto done = run_zip_entries_parallel(dir / "p.zip", order, 6, work);
    ASSERT_FALSE(done.ok()) << text;
    EXPECT_EQ(done.error().display(), text);
  }
  // An archive that cannot be opened comes back as an error result too, not as an exception.
  auto missing = run_zip_entries_parallel(dir / "missing.zip", order, 6, read_all);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), "extraction_error");
}

}  // namespace
}  // namespace patcher
