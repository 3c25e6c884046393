// Fetches chunks from the chunk store on several workers, each driving a few transfers at a time
// over the run's connection pool. Every body is bounded by the chunk's stored size and decoded and
// checked against the chunk's name before it is handed on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "http/client.hpp"
#include "patcher/chunks/content_index.hpp"
#include "patcher/manifest/models.hpp"
#include "patcher/transfer/rate_limiter.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace patcher::chunks {

namespace fs = std::filesystem;

// Four connections of eight transfers each. Not more: with eight connections at once, runs crashed
// now and then with heap corruption inside libcurl (most likely its shared TLS session cache,
// which holds only a handful of sessions, evicting one still in use on another thread).
inline constexpr std::size_t kChunkFetchWorkers = 4;
inline constexpr std::size_t kTransfersPerWorker = 8;
inline constexpr int kChunkAttempts = 3;
// What the chunks in flight may hold at once (stored bodies, and decoded bytes of compressed ones),
// over all workers: a store of large chunks is fetched fewer at a time, never with more memory.
// One chunk at a time is always fetched, whatever its size.
inline constexpr std::uint64_t kChunkBytesInFlight = 64ull << 20;

struct ChunkFetch {
  std::string store_url;         // the index's chunk_store
  std::vector<ChunkRef> chunks;  // each once
  std::shared_ptr<RateLimiter> limiter;  // none: unlimited
  // The run's pause: firing it ends the transfers in flight; the chunks delivered so far stay delivered.
  std::optional<runtime::CancellationToken> cancel;
  // (stored bytes received, stored bytes to receive); called from any worker, one at a time.
  std::function<void(std::uint64_t, std::uint64_t)> progress;
  std::uint64_t bytes_in_flight = kChunkBytesInFlight;  // see kChunkBytesInFlight
  // Gets chunk `at`'s checked bytes on the worker that fetched it, while other workers run; an
  // error (the disk) ends the fetch.
  std::function<core::Result<void, PatcherError>(std::size_t at, std::span<const std::uint8_t> bytes)> deliver;
};

// None: every chunk was delivered. A text: a chunk could not be had in kChunkAttempts tries (the last
// failure's description), and the caller installs another way. An error: `deliver` failed or threw,
// the fetch ran out of memory, or it was paused (update_cancelled).
runtime::Task<core::Result<std::optional<std::string>, PatcherError>> fetch_chunks_async(runtime::Runtime& rt,
                                                                                         http::Client& client,
                                                                                         const ChunkFetch& fetch);

// Where a checked chunk is kept between runs: staging/<64 hex digits>.
fs::path staged_chunk_path(const fs::path& staging, const Digest& digest);
// Keeps a checked chunk there (temp name, then rename; no sync: a torn one fails its check later).
core::Result<void, PatcherError> stage_chunk(const fs::path& staging, const Digest& digest,
                                             std::span<const std::uint8_t> bytes);

}  // namespace patcher::chunks
