// How a chunk is kept in the chunk store: a zstd frame when that is shorter than the chunk, else the
// chunk's own bytes. The index gives each chunk's stored size, so a reader knows which it holds
// before reading a byte (stored size below the length: a frame).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "patcher/chunks/content_index.hpp"

namespace patcher::chunks {

std::vector<std::uint8_t> encode_chunk(std::span<const std::uint8_t> bytes, int level = 3);

// The chunk's bytes from its stored form, accepted only when the stored size, the decoded length and
// the SHA-256 are the index's: a chunk that does not hash to its name is never used.
// A raw chunk keeps its buffer: no copy.
core::Result<std::vector<std::uint8_t>, std::string> decode_chunk(std::vector<std::uint8_t> stored,
                                                                  const ChunkRef& chunk);

}  // namespace patcher::chunks
