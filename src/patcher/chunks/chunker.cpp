#include "patcher/chunks/chunker.hpp"

#include <algorithm>
#include <array>
#include <bit>

namespace patcher::chunks {
namespace {

// The gear table: 256 values from splitmix64 seeded with 0x7461_6c76_6578_6364. Fixed for
// "gear-cdc-1"; any change makes every stored chunk a stranger.
constexpr std::array<std::uint64_t, 256> make_gear_table() {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t state = 0x74616c7665786364ULL;
  for (auto& value : table) {
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    value = z ^ (z >> 31);
  }
  return table;
}
constexpr auto kGear = make_gear_table();

// A mask of `bits` ones in the top of the word: the hash shifts left once per byte, so its top bits
// depend on the last 64 bytes while its low bits would see only the last few.
constexpr std::uint64_t top_mask(unsigned bits) { return bits == 0 ? 0 : ~0ULL << (64 - bits); }

}  // namespace

core::Result<void, std::string> validate(const ChunkingParams& p) {
  if (!std::has_single_bit(p.avg_size)) return core::fail("average chunk size is not a power of two");
  if (p.min_size < 64) return core::fail("minimum chunk size is below 64 bytes");
  if (p.min_size >= p.avg_size) return core::fail("minimum chunk size is not below the average");
  if (p.avg_size >= p.max_size) return core::fail("average chunk size is not below the maximum");
  if (p.max_size > 16u * 1024 * 1024) return core::fail("maximum chunk size is above 16 MiB");
  return {};
}

Chunker::Chunker(const ChunkingParams& params) : params_(params) {
  const unsigned bits = static_cast<unsigned>(std::countr_zero(params.avg_size));
  strict_mask_ = top_mask(bits + 2);
  loose_mask_ = top_mask(bits > 2 ? bits - 2 : 1);
}

std::size_t Chunker::next_cut(std::span<const std::uint8_t> data) const {
  const std::size_t n = std::min<std::size_t>(data.size(), params_.max_size);
  if (n <= params_.min_size) return n;
  const std::size_t normal = std::min<std::size_t>(params_.avg_size, n);
  std::uint64_t hash = 0;
  std::size_t i = params_.min_size;
  for (; i < normal; ++i) {
    hash = (hash << 1) + kGear[data[i]];
    if ((hash & strict_mask_) == 0) return i + 1;
  }
  for (; i < n; ++i) {
    hash = (hash << 1) + kGear[data[i]];
    if ((hash & loose_mask_) == 0) return i + 1;
  }
  return n;
}

}  // namespace patcher::chunks
