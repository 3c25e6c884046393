// The content index of a chunked release: every file of the unpacked package with its size, mode,
// SHA-256 and the chunks it is made of, the chunking rule that cut them, and where the chunk store
// lives. Read strictly: an index that fails any rule here is not used at all, and the run falls
// back to the package.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "patcher/chunks/chunker.hpp"

namespace patcher::chunks {

inline constexpr const char* kContentIndexFormat = "talvex-content-index";
inline constexpr int kContentIndexVersion = 1;

using Digest = std::array<std::uint8_t, 32>;

struct ChunkRef {
  Digest sha256{};             // of the chunk's own (uncompressed) bytes; also its name in the store
  std::uint32_t length = 0;    // uncompressed
  std::uint32_t stored_size = 0;  // bytes in the store: < length means a zstd frame, == length raw
};

struct IndexedFile {
  std::string path;  // normalised relative path, "/" separators
  std::uint64_t size = 0;
  std::uint32_t mode = 0644;  // permission bits only
  Digest sha256{};
  std::vector<ChunkRef> chunks;  // in file order; lengths sum to size
};

struct ContentIndex {
  ChunkingParams chunking;
  std::string chunk_store;  // base URL, ends with "/"
  std::vector<IndexedFile> files;
};

// Limits that keep a hostile index from costing more than a real one would.
inline constexpr std::size_t kMaxIndexedFiles = 1'000'000;
inline constexpr std::size_t kMaxIndexedChunks = 16'000'000;
// The most index text read into memory, fetched or installed: the chunk limit's worth of entries.
inline constexpr std::uint64_t kMaxContentIndexBytes = 1ull << 30;

// Reads and checks an index: format name and version, chunking rule and bounds, a chunk store URL
// that is http(s) and ends with "/", safe normalised paths given once each (and no file inside
// another file's path), chunk lengths within the bounds that sum to the file's size, stored sizes
// that are 1..length, lower-case hex digests. The error names the first broken rule.
core::Result<ContentIndex, std::string> parse_content_index(std::string_view json);

// The compact JSON text of an index; parse_content_index reads it back to the same value.
std::string write_content_index(const ContentIndex& index);

// Store path of a chunk below the store's base: "ab/abcdef…" (first two hex digits, then all 64).
std::string chunk_store_path(const Digest& sha256);

std::string digest_hex(const Digest& digest);
bool parse_digest_hex(std::string_view hex, Digest& out);  // exactly 64 hex digits, lower case

}  // namespace patcher::chunks
