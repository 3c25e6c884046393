#include "patcher/archive/gzip_inflater.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <random>

#include "support.hpp"

namespace patcher {
namespace {

namespace fs = std::filesystem;
using patcher_test::gzip;
using patcher_test::TempDir;
using patcher_test::write_text;

// Inflates `file` through the inflater, reading `read_size` bytes at a time.
core::Result<std::string, std::string> inflate_file(const fs::path& file, std::size_t read_size) {
  GzipInflater inflater(::open(file.c_str(), O_RDONLY | O_CLOEXEC), read_size);
  std::string out;
  for (;;) {
    auto chunk = inflater.next();
    if (!chunk) return core::fail(std::move(chunk).error());
    // An empty chunk means the end of good input, so damage has to come back as an error and never
    // as an empty chunk.
    if (chunk->empty()) return out;
    out.append(*chunk);
  }
}

// Half random, half runs: several output buffers' worth, with real back references.
std::string sample(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string text;
  // Each round adds 128 bytes, so the text may overshoot and is cut afterwards: for 700 bytes, six
  // rounds give 768.
  while (text.size() < size) {
    text.append(64, static_cast<char>('a' + rng() % 26));
    for (int i = 0; i < 64; ++i) text.push_back(static_cast<char>(rng()));
  }
  text.resize(size);
  return text;
}

std::string flip_byte(std::string data, std::size_t from_end) {
  // Counting starts at 1 for the last byte; 0 would lie outside the data. A gzip member ends with
  // four bytes of CRC-32 and four of length, so 5 to 8 hit the CRC and 1 to 4 the length. The XOR
  // with a non-zero value guarantees a changed byte.
  data[data.size() - from_end] = static_cast<char>(data[data.size() - from_end] ^ 0x55);
  return data;
}

TEST(GzipInflaterTest, InflatesMembersAndIgnoresZeroPadding) {
  const std::string first = sample(600 * 1024, 1);
  const std::string second = sample(700, 2);
  struct Case {
    const char* name;
    std::string file;
    std::string content;
  };
  const Case cases[] = {
      {"one member", gzip(first), first},
      {"two members", gzip(first) + gzip(second), first + second},
      {"empty member", gzip(""), ""},
      {"zero padding", gzip(second) + std::string(10000, '\0'), second},
      {"two members then padding", gzip(second) + gzip(first) + std::string(512, '\0'), second + first},
  };
  TempDir dir;
  for (const auto& c : cases) {
    write_text(dir / "f.gz", c.file);
    // Small reads split headers, trailers and the magic of the next member across reads.
    for (std::size_t read_size : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, GzipInflater::kDefaultReadSize}) {
      auto out = inflate_file(dir / "f.gz", read_size);
      ASSERT_TRUE(out.ok()) << c.name << " / " << read_size << ": " << out.error();
      // Comparing inside EXPECT_TRUE keeps a failure from printing hundreds of kilobytes of binary
      // text; the size is shown instead.
      EXPECT_TRUE(*out == c.content) << c.name << " / " << read_size << ": " << out->size() << " bytes";
    }
  }
}

TEST(GzipInflaterTest, RefusesDamagedOrForeignInput) {
  const std::string member = gzip(sample(5000, 3));
  struct Case {
    const char* name;
    std::string file;
    std::string error;
  };
  // Cutting three bytes leaves five of the eight trailer bytes, which counts as truncation and not
  // as a failed check. A lone 0x1f after a complete member is garbage, not the start of a
  // truncated one.
  const Case cases[] = {
      {"CRC-32 changed", flip_byte(member, 6), "gzip CRC-32 or length check failed"},
      {"length changed", flip_byte(member, 2), "gzip CRC-32 or length check failed"},
      {"trailer cut", member.substr(0, member.size() - 3), "truncated gzip input"},
      {"cut in the data", member.substr(0, member.size() / 2), "truncated gzip input"},
      {"empty file", "", "truncated gzip input"},
      {"not gzip", "plain text, long enough to be read as a header", "incorrect gzip header"},
      {"garbage after a member", member + "junk", "trailing garbage after gzip data"},
      {"garbage after padding", member + std::string(100, '\0') + "x", "trailing garbage after gzip data"},
      {"half a magic", member + "\x1f", "trailing garbage after gzip data"},
      {"damaged next member", member + flip_byte(member, 7), "gzip CRC-32 or length check failed"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    write_text(dir / "f.gz", c.file);
    for (std::size_t read_size : {std::size_t{3}, GzipInflater::kDefaultReadSize}) {
      // Chunks inflated before the damage is met are dropped by inflate_file, which returns the
      // error alone.
      auto out = inflate_file(dir / "f.gz", read_size);
      ASSERT_FALSE(out.ok()) << c.name << " / " << read_size;
      EXPECT_EQ(out.error(), c.error) << c.name << " / " << read_size;
    }
  }
}

TEST(GzipInflaterTest, DrainChecksWhatTheReaderLeft) {
  TempDir dir;
  const std::string member = gzip(sample(3 * GzipInflater::kOutputSize, 4));
  write_text(dir / "good.gz", member);
  write_text(dir / "bad.gz", flip_byte(member, 6));
  for (const auto& [name, ok] : {std::pair{"good.gz", true}, std::pair{"bad.gz", false}}) {
    GzipInflater inflater(::open((dir / name).c_str(), O_RDONLY | O_CLOEXEC));
    auto first = inflater.next();  // a reader that stops early, as the tar reader does
    // The first chunk is good even for bad.gz: its damage is in the trailer, and the CRC can be
    // judged only when the whole member has been inflated. A reader that stops early learns of it
    // through drain().
    ASSERT_TRUE(first.ok()) << name;
    EXPECT_EQ(inflater.drain().ok(), ok) << name;
  }
}

}  // namespace
}  // namespace patcher
