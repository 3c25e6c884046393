#include "patcher/chunks/chunk_codec.hpp"

#include <zstd.h>

#include <algorithm>

#include "patcher/chunks/file_chunks.hpp"

namespace patcher::chunks {

std::vector<std::uint8_t> encode_chunk(std::span<const std::uint8_t> bytes, int level) {
  std::vector<std::uint8_t> frame(ZSTD_compressBound(bytes.size()));
  const std::size_t size = ZSTD_compress(frame.data(), frame.size(), bytes.data(), bytes.size(), level);
  if (ZSTD_isError(size) || size >= bytes.size()) return {bytes.begin(), bytes.end()};
  frame.resize(size);
  return frame;
}

core::Result<std::vector<std::uint8_t>, std::string> decode_chunk(std::vector<std::uint8_t> stored,
                                                                  const ChunkRef& chunk) {
  if (stored.size() != chunk.stored_size) return core::fail("chunk " + digest_hex(chunk.sha256) + " has the wrong size");
  std::vector<std::uint8_t> bytes;
  if (chunk.stored_size < chunk.length) {
    // The frame must say how long it is and say the index's length: the output never grows past it.
    if (ZSTD_getFrameContentSize(stored.data(), stored.size()) != chunk.length)
      return core::fail("chunk " + digest_hex(chunk.sha256) + " is not a frame of its length");
    bytes.resize(chunk.length);
    const std::size_t got = ZSTD_decompress(bytes.data(), bytes.size(), stored.data(), stored.size());
    if (ZSTD_isError(got) || got != chunk.length)
      return core::fail("chunk " + digest_hex(chunk.sha256) + " does not decompress");
  } else {
    bytes = std::move(stored);
  }
  if (sha256_digest(bytes) != chunk.sha256) return core::fail("chunk " + digest_hex(chunk.sha256) + " fails its SHA-256");
  return bytes;
}

}  // namespace patcher::chunks
