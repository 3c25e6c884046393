// Content-defined chunking: cut points chosen by the bytes themselves (a gear hash over the last 64
// bytes), so an insertion or deletion moves only the boundaries near it and every other chunk keeps
// its bytes and its name. Release builders and the launcher must cut identically: the gear table,
// the masks and the size bounds below are part of the content index format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/result.hpp"

namespace patcher::chunks {

// Name of the cutting rule in the content index; a different rule needs a different name.
inline constexpr const char* kGearCdcAlgorithm = "gear-cdc-1";

struct ChunkingParams {
  std::uint32_t min_size = 16 * 1024;
  std::uint32_t avg_size = 64 * 1024;  // a power of two
  std::uint32_t max_size = 256 * 1024;
  bool operator==(const ChunkingParams&) const = default;
};

// Refuses bounds the cutter cannot honour: avg not a power of two, min < 64, min >= avg,
// avg >= max, max above 16 MiB.
core::Result<void, std::string> validate(const ChunkingParams& params);

class Chunker {
 public:
  explicit Chunker(const ChunkingParams& params);  // params must pass validate()

  // Length of the chunk that starts at data[0]. `data` holds at least max_size bytes, or else the
  // whole rest of the stream: a shorter view in mid-stream may give a cut the rest would have moved.
  std::size_t next_cut(std::span<const std::uint8_t> data) const;

  const ChunkingParams& params() const { return params_; }

 private:
  ChunkingParams params_;
  std::uint64_t strict_mask_;  // before avg_size: harder to match, fewer small chunks
  std::uint64_t loose_mask_;   // after avg_size: easier to match, fewer chunks near max_size
};

}  // namespace patcher::chunks
