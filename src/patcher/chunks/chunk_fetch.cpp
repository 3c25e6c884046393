#include "patcher/chunks/chunk_fetch.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "core/fs.hpp"
#include "patcher/chunks/chunk_codec.hpp"
#include "patcher/files/blocking.hpp"
#include "patcher/transfer/download.hpp"
#include "runtime/parallel.hpp"

namespace patcher::chunks {
namespace {

// The memory a chunk holds while it is fetched and decoded.
std::uint64_t bytes_held(const ChunkRef& chunk) {
  return chunk.stored_size + (chunk.stored_size < chunk.length ? chunk.length : 0);
}

// What the workers share: the chunks still to fetch, the attempts so far, the memory in flight,
// the first failure.
struct FetchState {
  explicit FetchState(const ChunkFetch& f)
      : fetch(f), pause(f.cancel.value_or(runtime::CancellationToken())), attempts(f.chunks.size(), 0) {
    for (std::size_t i = 0; i < f.chunks.size(); ++i) queue.push_back(i);
    for (const auto& chunk : f.chunks) total += chunk.stored_size;
  }
  const ChunkFetch& fetch;
  const runtime::CancellationToken pause;
  std::mutex mutex;
  std::condition_variable room;  // memory in flight was given back, or the fetch stopped
  std::deque<std::size_t> queue;
  std::vector<int> attempts;
  std::uint64_t total = 0;
  std::uint64_t received = 0;
  std::uint64_t in_flight = 0;  // bytes_held of the chunks being fetched
  ProgressThrottle::Clock::time_point last_report{};
  std::optional<std::string> unavailable;  // a chunk ran out of attempts
  std::optional<PatcherError> local_failure;

  bool stopped() const { return unavailable || local_failure || pause.is_cancelled(); }
  // Whether the chunk at the front of the queue may start now; under the lock.
  bool front_fits() const {
    return in_flight == 0 || in_flight + bytes_held(fetch.chunks[queue.front()]) <= fetch.bytes_in_flight;
  }
  void count(std::size_t bytes) {
    std::lock_guard lock(mutex);
    received += bytes;
    const auto now = ProgressThrottle::Clock::now();
    if (fetch.progress && (now - last_report >= ProgressThrottle::kInterval || received >= total)) {
      last_report = now;
      fetch.progress(received, total);
    }
  }
  void release(std::size_t at) {
    {
      std::lock_guard lock(mutex);
      in_flight -= bytes_held(fetch.chunks[at]);
    }
    room.notify_all();
  }
  // An exception in a fetch callback (memory, mostly) ends the fetch as an error, like a failed
  // delivery: it must not unwind through the transfer loop.
  void fail_locally(PatcherError error) {
    {
      std::lock_guard lock(mutex);
      if (!local_failure) local_failure = std::move(error);
    }
    room.notify_all();
  }
};

PatcherError callback_failure(const std::string& why) { return PatcherError::io("fetching chunks failed: " + why); }

// One batch of transfers on the worker's thread, drawing from the shared queue while the memory
// in flight allows.
void run_batch(http::Client& client, FetchState& state) {
  const ChunkFetch& fetch = state.fetch;
  std::unordered_map<std::size_t, std::vector<std::uint8_t>> bodies;
  auto take = [&]() -> std::optional<std::size_t> {
    std::lock_guard lock(state.mutex);
    if (state.queue.empty() || state.stopped() || !state.front_fits()) return std::nullopt;
    const std::size_t at = state.queue.front();
    state.queue.pop_front();
    ++state.attempts[at];
    state.in_flight += bytes_held(fetch.chunks[at]);
    return at;
  };
  auto request_for = [&](std::size_t at) {
    const ChunkRef& chunk = fetch.chunks[at];
    auto& body = bodies[at];
    body.clear();
    body.reserve(chunk.stored_size);
    http::BatchRequest batch;
    batch.tag = at;
    batch.request = update_run_request(fetch.store_url + chunk_store_path(chunk.sha256));
    // Unlimited, a chunk's body comes in one or two callbacks instead of a dozen small ones.
    if (!fetch.limiter) {
      batch.request.receive_buffer_bytes = std::clamp<std::size_t>(chunk.stored_size, 1024, http::kReceiveBufferMax);
    }
    batch.on_head = [&fetch, at](const http::ResponseHead& head) -> core::Result<void, std::string> {
      if (!head.success()) return core::fail(describe_http_status(fetch.store_url, head));
      if (head.content_length && *head.content_length != fetch.chunks[at].stored_size)
        return core::fail("chunk " + digest_hex(fetch.chunks[at].sha256) + " has the wrong size");
      return {};
    };
    http::ChunkSink on_chunk = [&state, &body, limit = chunk.stored_size,
                                at](std::string_view bytes) -> core::Result<void, std::string> {
      if (body.size() + bytes.size() > limit)
        return core::fail("chunk " + digest_hex(state.fetch.chunks[at].sha256) + " is larger than its stored size");
      const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
      body.insert(body.end(), data, data + bytes.size());
      state.count(bytes.size());
      return {};
    };
    batch.on_chunk = fetch.limiter ? throttled_sink(fetch.limiter, std::move(on_chunk), state.pause) : std::move(on_chunk);
    return batch;
  };
  auto next = [&]() -> std::optional<http::BatchRequest> {
    const auto at = take();
    if (!at) return std::nullopt;
    auto request = runtime::caught([&] { return request_for(*at); });
    if (request) return std::move(*request);
    bodies.erase(*at);
    state.release(*at);
    state.fail_locally(callback_failure(request.error()));
    return std::nullopt;
  };
  // The chunk's outcome: delivered, put back for another attempt, or the end of the fetch.
  auto conclude = [&](std::size_t at, core::Result<http::ResponseHead, http::Error>& outcome) {
    std::string problem;
    if (!outcome) {
      problem = describe_http_error(outcome.error());
    } else if (auto bytes = decode_chunk(std::move(bodies[at]), fetch.chunks[at]); !bytes) {
      problem = std::move(bytes).error();
    } else if (auto delivered = fetch.deliver(at, *bytes); !delivered) {
      state.fail_locally(std::move(delivered).error());
      return false;
    }
    if (problem.empty()) return true;
    if (state.pause.is_cancelled()) return false;  // broken off by the pause: no attempt of the chunk's
    std::lock_guard lock(state.mutex);
    if (state.attempts[at] < kChunkAttempts) {
      state.queue.push_back(at);
      return true;
    }
    if (!state.unavailable) state.unavailable = std::move(problem);
    return false;
  };
  auto done = [&](http::BatchRequest& batch, core::Result<http::ResponseHead, http::Error> outcome) {
    const std::size_t at = batch.tag;
    const auto go_on = runtime::caught([&] { return conclude(at, outcome); });
    if (!go_on) state.fail_locally(callback_failure(go_on.error()));
    bodies.erase(at);
    state.release(at);
    return go_on && *go_on;
  };
  auto ran = client.stream_each_blocking(kTransfersPerWorker, next, done, &state.pause);
  // Transfers broken off with the batch end without an outcome: their memory is free again.
  for (const auto& [at, body] : bodies) state.release(at);
  if (!ran) {
    std::lock_guard lock(state.mutex);
    if (!state.stopped()) state.unavailable = describe_http_error(ran.error());
  }
}

// One worker: batches until the queue is empty or the fetch stops. A batch ends when the memory in
// flight leaves no room for the next chunk; the next one starts once there is room again.
void run_worker(http::Client& client, FetchState& state) {
  while (true) {
    {
      std::unique_lock lock(state.mutex);
      state.room.wait(lock, [&] { return state.queue.empty() || state.stopped() || state.front_fits(); });
      if (state.queue.empty() || state.stopped()) return;
    }
    run_batch(client, state);
  }
}

}  // namespace

fs::path staged_chunk_path(const fs::path& staging, const Digest& digest) { return staging / digest_hex(digest); }

core::Result<void, PatcherError> stage_chunk(const fs::path& staging, const Digest& digest,
                                             std::span<const std::uint8_t> bytes) {
  const fs::path path = staged_chunk_path(staging, digest);
  const fs::path temp = path.string() + ".tmp";
  if (auto written = core::write_file(temp, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      !written) {
    return core::fail(PatcherError::io(written.error()));
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  if (ec) return core::fail(PatcherError::io(core::describe(ec)));
  return {};
}

runtime::Task<core::Result<std::optional<std::string>, PatcherError>> fetch_chunks_async(runtime::Runtime& rt,
                                                                                         http::Client& client,
                                                                                         const ChunkFetch& fetch) {
  FetchState state(fetch);
  // A chunk put back after a failure may find every other worker gone: then another round.
  while (true) {
    {
      std::lock_guard lock(state.mutex);
      if (state.queue.empty() || state.stopped()) break;
    }
    const std::size_t workers = std::min(kChunkFetchWorkers, std::max<std::size_t>(1, state.queue.size() / 4));
    auto work = [&client, &state](std::size_t) {
      run_worker(client, state);
      return true;
    };
    auto ran = co_await map_blocking_async<bool>(rt, workers, workers, work);
    if (!ran) co_return core::fail(std::move(ran).error());
  }
  if (state.local_failure) co_return core::fail(std::move(*state.local_failure));
  if (state.pause.is_cancelled()) co_return core::fail(PatcherError::update_cancelled());
  if (state.unavailable) co_return std::optional<std::string>(std::move(*state.unavailable));
  if (fetch.progress) fetch.progress(state.total, state.total);
  co_return std::optional<std::string>();
}

}  // namespace patcher::chunks
