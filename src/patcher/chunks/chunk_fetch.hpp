// Fetches chunks from the chunk store into the installation's staging folder, several at a time on
// one connection pool, each checked against its name before it is kept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "http/client.hpp"
#include "patcher/chunks/content_index.hpp"
#include "patcher/rate_limiter.hpp"

namespace patcher::chunks {

namespace fs = std::filesystem;

inline constexpr std::size_t kParallelChunkFetches = 8;
inline constexpr int kChunkAttempts = 3;

struct ChunkFetch {
  std::string store_url;        // the index's chunk_store
  std::vector<ChunkRef> chunks;  // each once
  fs::path staging;
  std::shared_ptr<RateLimiter> limiter;  // none: unlimited
  // (stored bytes received, stored bytes to receive), at most once per progress interval.
  std::function<void(std::uint64_t, std::uint64_t)> progress;
};

// Blocking. Each chunk is tried up to kChunkAttempts times; the error names the last failure of the
// chunk that ran out of attempts. A body larger than the index's stored size, or one that does not
// decode to bytes with the chunk's SHA-256, is a failure, never kept.
core::Result<void, std::string> fetch_chunks_blocking(http::Client& client, const ChunkFetch& fetch);

// Where a verified chunk is kept: staging/<64 hex digits>.
fs::path staged_chunk_path(const fs::path& staging, const Digest& digest);

}  // namespace patcher::chunks
