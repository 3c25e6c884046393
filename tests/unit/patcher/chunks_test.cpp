// Content-defined chunking, the content index reader, the chunk store's codec and the in-order
// hash of a file written chunk by chunk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "patcher/chunks/chunk_codec.hpp"
#include "patcher/chunks/chunker.hpp"
#include "patcher/chunks/content_index.hpp"
#include "patcher/chunks/file_chunks.hpp"
#include "patcher/chunks/fresh_files.hpp"
#include "patcher/chunks/installation_scan.hpp"

namespace fs = std::filesystem;
using namespace patcher::chunks;

namespace {

std::vector<std::uint8_t> random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

// Cuts of a whole buffer held in memory.
std::vector<std::size_t> cuts_of(const std::vector<std::uint8_t>& data, const Chunker& chunker) {
  std::vector<std::size_t> lengths;
  for (std::size_t at = 0; at < data.size();) {
    const std::size_t cut = chunker.next_cut(std::span(data).subspan(at));
    lengths.push_back(cut);
    at += cut;
  }
  return lengths;
}

std::vector<Digest> digests_of(const std::vector<std::uint8_t>& data, const std::vector<std::size_t>& lengths) {
  std::vector<Digest> out;
  std::size_t at = 0;
  for (auto len : lengths) {
    out.push_back(sha256_digest(std::span(data).subspan(at, len)));
    at += len;
  }
  return out;
}

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("talvex-chunks-" + std::to_string(::getpid()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

}  // namespace

TEST(Chunker, CutsDependOnlyOnTheBytesAndStayWithinBounds) {
  const ChunkingParams params;
  const Chunker chunker(params);
  const auto data = random_bytes(8 * 1024 * 1024, 1);
  const auto lengths = cuts_of(data, chunker);
  EXPECT_EQ(lengths, cuts_of(data, Chunker(params)));
  std::size_t total = 0;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    EXPECT_LE(lengths[i], params.max_size);
    if (i + 1 < lengths.size()) {
      EXPECT_GE(lengths[i], params.min_size);
    }
    total += lengths[i];
  }
  EXPECT_EQ(total, data.size());
  // Random bytes average near the target size, not near a bound.
  const double average = static_cast<double>(data.size()) / static_cast<double>(lengths.size());
  EXPECT_GT(average, params.avg_size * 0.6);
  EXPECT_LT(average, params.avg_size * 1.6);
}

TEST(Chunker, AnInsertionChangesOnlyTheChunksNearIt) {
  const Chunker chunker(ChunkingParams{});
  const auto original = random_bytes(8 * 1024 * 1024, 2);
  auto edited = original;
  const auto inserted = random_bytes(1000, 3);
  edited.insert(edited.begin() + 4 * 1024 * 1024, inserted.begin(), inserted.end());

  const auto before = digests_of(original, cuts_of(original, chunker));
  const auto after = digests_of(edited, cuts_of(edited, chunker));
  std::size_t shared = 0;
  for (const auto& digest : after) shared += std::count(before.begin(), before.end(), digest) > 0;
  EXPECT_GE(shared + 3, after.size()) << "more than the chunks around the insertion changed";
  EXPECT_LT(shared, after.size());
}

TEST(Chunker, AFileReadInBlocksIsCutAsTheWholeBufferIs) {
  TempDir dir;
  const auto data = random_bytes(9 * 1024 * 1024 + 17, 4);  // more than one read buffer
  std::ofstream(dir.path / "f", std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
  const Chunker chunker(ChunkingParams{});
  std::size_t visited = 0;
  auto chunks = chunk_file(dir.path / "f", chunker, [&](std::span<const std::uint8_t> bytes, const Digest& d) {
    EXPECT_EQ(sha256_digest(bytes), d);
    visited += bytes.size();
    return core::Status{};
  });
  ASSERT_TRUE(chunks) << chunks.error();
  const auto lengths = cuts_of(data, chunker);
  ASSERT_EQ(chunks->chunks.size(), lengths.size());
  for (std::size_t i = 0; i < lengths.size(); ++i) EXPECT_EQ(chunks->chunks[i].length, lengths[i]);
  EXPECT_EQ(chunks->sha256, sha256_digest(data));
  EXPECT_EQ(visited, data.size());

  fs::create_symlink(dir.path / "f", dir.path / "link");
  EXPECT_FALSE(chunk_file(dir.path / "link", chunker));
}

TEST(Chunker, RefusesBoundsItCannotHonour) {
  EXPECT_TRUE(validate(ChunkingParams{}));
  EXPECT_FALSE(validate({16384, 60000, 262144}));  // not a power of two
  EXPECT_FALSE(validate({65536, 65536, 262144}));
  EXPECT_FALSE(validate({16384, 65536, 65536}));
  EXPECT_FALSE(validate({32, 64, 128}));
  EXPECT_FALSE(validate({16384, 65536, 32u * 1024 * 1024}));
}

namespace {

ContentIndex sample_index() {
  ContentIndex index;
  index.chunk_store = "https://cdn.example/chunks/";
  IndexedFile file;
  file.path = "bin/game";
  file.size = 70000;
  file.mode = 0755;
  file.sha256.fill(0xab);
  ChunkRef a, b;
  a.sha256.fill(1);
  a.length = 65536;
  a.stored_size = 30000;
  b.sha256.fill(2);
  b.length = 4464;
  b.stored_size = 4464;
  file.chunks = {a, b};
  index.files.push_back(file);
  IndexedFile empty;
  empty.path = "data/empty.bin";
  empty.size = 0;
  empty.sha256.fill(3);
  index.files.push_back(empty);
  return index;
}

}  // namespace

TEST(ContentIndex, WritesAndReadsBackTheSameIndex) {
  const auto index = sample_index();
  const auto text = write_content_index(index);
  auto parsed = parse_content_index(text);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(write_content_index(*parsed), text);
  ASSERT_EQ(parsed->files.size(), 2u);
  EXPECT_EQ(parsed->files[0].mode, 0755u);
  EXPECT_EQ(parsed->files[0].chunks[1].stored_size, 4464u);
  EXPECT_EQ(chunk_store_path(parsed->files[0].chunks[0].sha256).substr(0, 5), "01/01");
}

TEST(ContentIndex, RefusesDamagedIndexes) {
  const std::string good = write_content_index(sample_index());
  const auto edit = [&](const std::string& from, const std::string& to) {
    auto text = good;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  const std::string h1(64, '1'), h0 = "0101010101010101010101010101010101010101010101010101010101010101";
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"not json", good.substr(0, good.size() - 1)},
      {"trailing text", good + "x"},
      {"other format", edit("talvex-content-index", "something-else")},
      {"unknown version", edit("\"version\":1", "\"version\":2")},
      {"unknown algorithm", edit("gear-cdc-1", "gear-cdc-2")},
      {"avg not a power of two", edit("\"avg_size\":65536", "\"avg_size\":65000")},
      {"store not http", edit("https://cdn.example/chunks/", "file:///etc/")},
      {"store without slash", edit("https://cdn.example/chunks/", "https://cdn.example/chunks")},
      {"climbing path", edit("bin/game", "../game")},
      {"absolute path", edit("bin/game", "/bin/game")},
      {"unnormalised path", edit("bin/game", "bin/./game")},
      {"backslash path", edit("bin/game", "bin\\\\game")},
      {"path twice", edit("data/empty.bin", "bin/game")},
      {"file inside a file", edit("data/empty.bin", "bin/game/x")},
      {"mode beyond permissions", edit("\"mode\":493", "\"mode\":2541")},
      {"upper-case digest", edit(h0, std::string(64, 'A'))},
      {"short digest", edit(h0, "0101")},
      {"sizes do not add up", edit("\"size\":70000", "\"size\":70001")},
      {"chunk above max", edit("[65536,", "[300000,")},
      {"short chunk not last", edit("[65536,", "[100,")},
      {"stored size zero", edit(",30000]", ",0]")},
      {"stored above length", edit(",30000]", ",70000]")},
      {"chunk not a triple", edit(",30000]", "]")},
      {"duplicate member", edit("\"mode\":493", "\"mode\":493,\"mode\":493")},
      {"negative size", edit("\"size\":70000", "\"size\":-1")},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parse_content_index(c.text)) << c.name;
  }
}

TEST(ChunkCodec, StoresShorterFramesAndRefusesChunksThatLie) {
  const std::vector<std::uint8_t> text(65536, 'a');
  const auto noise = random_bytes(65536, 5);
  ChunkRef squeezed{sha256_digest(text), 65536, 0};
  const auto frame = encode_chunk(text);
  ASSERT_LT(frame.size(), text.size());
  squeezed.stored_size = static_cast<std::uint32_t>(frame.size());
  auto decoded = decode_chunk(frame, squeezed);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, text);

  const auto raw = encode_chunk(noise);
  EXPECT_EQ(raw, noise);  // does not shrink: kept as it is
  ChunkRef plain{sha256_digest(noise), 65536, 65536};
  EXPECT_TRUE(decode_chunk(raw, plain));

  auto flipped = raw;
  flipped[100] ^= 1;
  EXPECT_FALSE(decode_chunk(flipped, plain));                       // wrong bytes
  EXPECT_FALSE(decode_chunk({raw.begin(), raw.begin() + 1000}, plain));  // wrong size
  ChunkRef longer = squeezed;
  longer.length = 70000;  // the frame says 65536
  EXPECT_FALSE(decode_chunk(frame, longer));
}

TEST(ContentIndex, NeverTakesTheInstallationsOwnNames) {
  for (const char* path : {".current_version", "version.json", ".verify_index", ".content-index.json",
                           ".chunk-staging/ab", "data/a.bin.tmp.download", "data/a.bin.tmp.assemble",
                           "data/a.bin.tmp.assemble/b", "a.tmp.download/b"}) {
    EXPECT_TRUE(is_reserved_install_path(path)) << path;
  }
  for (const char* path : {"data/version.json", "data/.verify_index", "talvex", ".chunk-staging-old"}) {
    EXPECT_FALSE(is_reserved_install_path(path)) << path;
  }
}

// Chunks written in any order, one of them before the run began: the digest is the whole file's,
// handed to the one call that hashed the last chunk, and a chunk written ahead of its turn is read
// back from the file (its bytes in that call are gone by then).
TEST(InOrderHash, HashesTheFileInOrderWhateverOrderItsChunksComeIn) {
  const fs::path path = fs::path(::testing::TempDir()) / ("in-order-" + std::to_string(::getpid()));
  const std::vector<std::uint8_t> data = random_bytes(4 * 1000 + 7, 21);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  IndexedFile file;
  file.size = data.size();
  FreshFile fresh;
  for (std::size_t k = 0; k < 5; ++k) {
    const std::size_t offset = k * 1000, length = k < 4 ? 1000 : 7;
    file.chunks.push_back(ChunkRef{sha256_digest(std::span(data).subspan(offset, length)), static_cast<std::uint32_t>(length),
                                   static_cast<std::uint32_t>(length)});
    fresh.offsets.push_back(offset);
  }
  fresh.in_place = {false, true, false, false, false};  // chunk 1 was left by a killed run
  InOrderHash hash(fresh);
  const std::vector<std::uint8_t> elsewhere(1000, 0xee);  // what a caller holds once its chunk is written
  const auto write = [&](std::size_t k, bool in_hand) -> std::optional<Digest> {
    const auto bytes = in_hand ? std::span(data).subspan(fresh.offsets[k], file.chunks[k].length)
                               : std::span(elsewhere).first(file.chunks[k].length);
    auto digest = hash.written(k, bytes, fresh, file, path);
    EXPECT_TRUE(digest) << digest.error().display();
    return digest ? *digest : std::nullopt;
  };
  EXPECT_FALSE(write(3, false));  // ahead of its turn: read back later
  EXPECT_FALSE(write(4, false));
  EXPECT_FALSE(write(0, true));        // hashes 0 and 1, stops at 2
  const auto digest = write(2, true);  // hashes 2, then 3 and 4 from the file
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, sha256_digest(data));
  fs::remove(path);
}
