#include "patcher/chunks/chunk_fetch.hpp"

#include <deque>
#include <unordered_map>

#include "core/fs.hpp"
#include "patcher/chunks/chunk_codec.hpp"
#include "patcher/download.hpp"

namespace patcher::chunks {
namespace {

struct InFlight {
  std::vector<std::uint8_t> body;
};

core::Result<void, std::string> keep_chunk(const fs::path& staging, const ChunkRef& chunk,
                                           std::span<const std::uint8_t> stored) {
  auto bytes = decode_chunk(stored, chunk);
  if (!bytes) return core::fail(std::move(bytes).error());
  const fs::path path = staged_chunk_path(staging, chunk.sha256);
  const fs::path temp = path.string() + ".tmp";
  // No sync: a chunk torn by a power loss fails its digest on the next scan and is fetched again.
  if (auto written = core::write_file(temp, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
      !written) {
    return core::fail(written.error());
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  if (ec) return core::fail(core::describe(ec));
  return {};
}

}  // namespace

fs::path staged_chunk_path(const fs::path& staging, const Digest& digest) { return staging / digest_hex(digest); }

core::Result<void, std::string> fetch_chunks_blocking(http::Client& client, const ChunkFetch& fetch) {
  std::uint64_t total = 0;
  for (const auto& chunk : fetch.chunks) total += chunk.stored_size;
  std::deque<std::size_t> queue;
  for (std::size_t i = 0; i < fetch.chunks.size(); ++i) queue.push_back(i);
  std::vector<int> attempts(fetch.chunks.size(), 0);
  std::unordered_map<std::size_t, InFlight> in_flight;
  ProgressThrottle throttle(total, ProgressThrottle::Clock::now());
  std::string failure;

  auto next = [&]() -> std::optional<http::BatchRequest> {
    if (queue.empty()) return std::nullopt;
    const std::size_t at = queue.front();
    queue.pop_front();
    const ChunkRef& chunk = fetch.chunks[at];
    ++attempts[at];
    auto& slot = in_flight[at];
    slot.body.clear();
    slot.body.reserve(chunk.stored_size);
    http::BatchRequest batch;
    batch.tag = at;
    batch.request = update_run_request(fetch.store_url + chunk_store_path(chunk.sha256));
    batch.on_head = [&fetch, at](const http::ResponseHead& head) -> core::Result<void, std::string> {
      if (!head.success()) return core::fail(describe_http_status(fetch.store_url, head));
      if (head.content_length && *head.content_length != fetch.chunks[at].stored_size)
        return core::fail("chunk " + digest_hex(fetch.chunks[at].sha256) + " has the wrong size");
      return {};
    };
    http::ChunkSink on_chunk = [&fetch, &slot, at, &throttle, total](std::string_view bytes) -> core::Result<void, std::string> {
      if (slot.body.size() + bytes.size() > fetch.chunks[at].stored_size)
        return core::fail("chunk " + digest_hex(fetch.chunks[at].sha256) + " is larger than its stored size");
      slot.body.insert(slot.body.end(), bytes.begin(), bytes.end());
      if (throttle.on_chunk(bytes.size(), ProgressThrottle::Clock::now()) && fetch.progress)
        fetch.progress(throttle.received(), total);
      return {};
    };
    batch.on_chunk = fetch.limiter ? throttled_sink(fetch.limiter, std::move(on_chunk)) : std::move(on_chunk);
    return batch;
  };
  auto done = [&](http::BatchRequest& batch, core::Result<http::ResponseHead, http::Error> outcome) {
    const std::size_t at = batch.tag;
    std::string problem;
    if (!outcome) {
      problem = describe_http_error(outcome.error());
    } else if (auto kept = keep_chunk(fetch.staging, fetch.chunks[at], in_flight[at].body); !kept) {
      problem = kept.error();
    }
    in_flight.erase(at);
    if (problem.empty()) return true;
    if (attempts[at] < kChunkAttempts) {
      queue.push_back(at);
      return true;
    }
    failure = std::move(problem);
    return false;
  };
  auto ran = client.stream_each_blocking(kParallelChunkFetches, next, done);
  if (!failure.empty()) return core::fail(std::move(failure));
  if (!ran) return core::fail(describe_http_error(ran.error()));
  if (fetch.progress) fetch.progress(total, total);
  return {};
}

}  // namespace patcher::chunks
