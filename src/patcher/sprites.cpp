// The sprite module: game definitions, sprite catalog and the catalog's sprite files.
#include <thread>

#include "core/crypto.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "patcher/blocking.hpp"
#include "patcher/fs_tasks.hpp"
#include "patcher/markers.hpp"
#include "patcher/modules.hpp"
#include "patcher/safe_path.hpp"
#include "runtime/sync.hpp"

namespace patcher {
namespace {

using core::fail;

constexpr std::uint64_t kAppearancesEstimate = 4862287;
constexpr std::uint64_t kCatalogEstimate = 970440;
constexpr std::size_t kHashBatch = 32;

PatchProgress whole_file_record(float pct, std::uint64_t total, std::string file, std::string message,
                                std::string phase_key) {
  PatchProgress p;
  p.status = "downloading";
  p.progress_pct = pct;
  p.total_bytes = total;
  p.current_file = file;
  p.message = std::move(message);
  p.phase_key = std::move(phase_key);
  p.params = PatchProgress::params_from<1>({{{"file", std::move(file)}}});
  return p;
}

// Whether one kept entry needs fetching; an error when its file cannot be hashed.
enum class Freshness { Current, Outdated };
core::Result<Freshness, std::string> check_entry(const fs::path& assets, const CatalogFileEntry& entry) {
  const fs::path path = assets / entry.file;
  auto meta = core::metadata(path);
  if (!meta || meta->size == 0) return Freshness::Outdated;
  if (entry.size_bytes && *entry.size_bytes != meta->size) return Freshness::Outdated;
  if (entry.sha256 && !core::is_blank(*entry.sha256)) {
    auto digest = compute_file_sha256(path);
    if (!digest) return fail(std::move(digest).error());
    if (!digest_matches(*digest, *entry.sha256)) return Freshness::Outdated;
  }
  return Freshness::Current;
}

struct JobResult {
  std::string file;
  std::optional<std::string> failure;
};

struct SpriteJob {
  std::string file;
  std::string url;
  fs::path destination;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> sha256;
};

// The network and file work of one job, run while it holds a permit: its failure text, or
// nothing on success.
Task<std::optional<std::string>> fetch_sprite(RunContext run, const SpriteJob& job,
                                              const runtime::CancellationToken& cancel) {
  http::Request request = update_run_request(job.url);
  request.cancel = cancel;
  std::string body;
  std::optional<std::string> status_error;
  bool head_seen = false;
  // Named sinks: a closure built inside a co_await expression is destroyed twice by g++ 12.
  http::HeadSink on_head = [&](const http::ResponseHead& head) -> core::Result<void, std::string> {
    head_seen = true;
    if (!head.success()) {
      status_error = describe_http_status(job.url, head);
      return fail("status");
    }
    if (head.content_length) body.reserve(*head.content_length);
    return {};
  };
  http::ChunkSink on_chunk = [&](std::string_view chunk) -> core::Result<void, std::string> {
    body.append(chunk);
    return {};
  };
  auto streamed = co_await run.client.stream(run.rt, std::move(request), std::move(on_head), std::move(on_chunk));
  if (status_error) co_return "HTTP status error for " + job.url + ": " + *status_error;
  if (!streamed) {
    const std::string why = describe_http_error(streamed.error());
    if (!head_seen) co_return "Request failed for " + job.url + ": " + why;
    co_return "Failed to read response bytes from " + job.url + ": " + why;
  }
  const std::string destination = job.destination.string();
  if (job.size_bytes && *job.size_bytes != body.size()) {
    co_return "Size mismatch for " + destination + ": expected " + std::to_string(*job.size_bytes) + ", got " +
        std::to_string(body.size());
  }
  if (job.sha256 && !core::is_blank(*job.sha256)) {
    const std::string expected(core::trim(*job.sha256));
    const std::string digest = core::sha256_hex(body);
    if (!core::iequals_ascii(digest, expected)) {
      co_return "SHA-256 checksum mismatch for " + destination + ": expected " + expected + ", got " + digest;
    }
  }
  auto written = co_await write_bytes_atomic(run.rt, job.destination, std::move(body));
  if (!written) co_return "Failed to write " + destination + ": " + written.error().display();
  co_return std::nullopt;
}

Task<void> run_sprite_job(RunContext run, SpriteJob job, std::shared_ptr<runtime::Semaphore> limiter,
                          std::shared_ptr<runtime::Channel<JobResult>> results, runtime::CancellationToken cancel) {
  JobResult result{job.file, std::nullopt};
  std::string crash;
  try {
    // Waiting jobs hold only this small frame; the request's state exists while the permit is held.
    if (co_await limiter->acquire()) {
      struct Permit {
        runtime::Semaphore& limiter;
        ~Permit() { limiter.release(); }
      } permit{*limiter};
      result.failure = co_await fetch_sprite(run, job, cancel);
    } else {
      result.failure = "semaphore closed";
    }
  } catch (const std::exception& e) {
    crash = e.what();
  } catch (...) {
    crash = "unknown failure";
  }
  if (!crash.empty()) result.failure = "Sprite download task failed: " + crash;
  results->try_send(std::move(result));
}

}  // namespace

Task<core::Result<std::vector<CatalogFileEntry>, PatcherError>> get_outdated_sprite_entries(runtime::Runtime& rt,
                                                                                           fs::path assets,
                                                                                           fs::path catalog) {
  using Out = core::Result<std::vector<CatalogFileEntry>, PatcherError>;
  if (!co_await path_exists_async(rt, catalog)) co_return std::vector<CatalogFileEntry>{};
  auto read = [catalog]() -> core::Result<std::string, std::string> { return core::read_file(catalog); };
  auto failed = [](std::string what) -> core::Result<std::string, std::string> {
    return fail("background task failed: " + what);
  };
  auto text = co_await run_blocking(rt, std::move(read), std::move(failed));
  if (!text) co_return fail(PatcherError::io(std::move(text).error()));
  auto entries = parse_catalog(*text);
  if (!entries) co_return fail(PatcherError::extraction("Failed to parse catalog-content.json: " + entries.error()));

  std::vector<CatalogFileEntry> kept;
  for (auto& entry : *entries) {
    // A file that is absolute, has a drive prefix or climbs out of the assets folder is never
    // looked at or fetched: such an entry is dropped like one that is not a sprite.
    if (entry.type == "sprite" && !entry.file.empty() && is_safe_relative_name(entry.file)) {
      kept.push_back(std::move(entry));
    }
  }
  // Hash on several blocking workers; the answer keeps catalog order.
  const std::size_t batches = (kept.size() + kHashBatch - 1) / kHashBatch;
  const std::size_t workers = std::max(1u, std::thread::hardware_concurrency());
  auto check_batch = [&kept, &assets](std::size_t batch) {
    std::vector<core::Result<Freshness, std::string>> out;
    const std::size_t end = std::min(kept.size(), (batch + 1) * kHashBatch);
    for (std::size_t i = batch * kHashBatch; i < end; ++i) out.push_back(check_entry(assets, kept[i]));
    return out;
  };
  auto checked = co_await map_blocking<std::vector<core::Result<Freshness, std::string>>>(rt, batches, workers,
                                                                                        std::move(check_batch));
  std::vector<CatalogFileEntry> outdated;
  for (std::size_t batch = 0; batch < batches; ++batch) {
    const std::size_t first = batch * kHashBatch;
    const auto& results = checked[batch];
    for (std::size_t i = first; i < std::min(kept.size(), first + kHashBatch); ++i) {
      if (!results) {  // a failed worker: its entries count as missing
        outdated.push_back(kept[i]);
        continue;
      }
      const auto& result = (*results)[i - first];
      if (!result) co_return Out(fail(PatcherError::io(result.error())));
      if (*result == Freshness::Outdated) outdated.push_back(kept[i]);
    }
  }
  co_return outdated;
}

Task<core::Result<void, PatcherError>> sync_all_sprite_assets(RunContext run, std::string base_url, fs::path assets,
                                                              fs::path catalog) {
  auto outdated = co_await get_outdated_sprite_entries(run.rt, assets, catalog);
  if (!outdated) co_return fail(std::move(outdated).error());
  if (outdated->empty()) co_return core::Result<void, PatcherError>{};
  const std::string base(core::strip_trailing_slashes(base_url));

  const std::size_t total = outdated->size();
  auto limiter = std::make_shared<runtime::Semaphore>(kSpriteDownloadLimit);
  auto results = std::make_shared<runtime::Channel<JobResult>>(total);
  runtime::TaskSet jobs(run.rt);
  for (const auto& entry : *outdated) {
    SpriteJob job{entry.file, base + "/" + entry.file, assets / entry.file, entry.size_bytes, entry.sha256};
    jobs.spawn(run_sprite_job(run, std::move(job), limiter, results, jobs.token()));
  }

  std::optional<std::string> failure;
  for (std::size_t done = 0; done < total;) {
    auto result = co_await results->receive();
    if (!result) {
      failure = "Sprite download task failed: result channel closed";
      break;
    }
    if (result->failure) {
      failure = std::move(result->failure);
      break;
    }
    ++done;
    const float pct = 20.0f + (static_cast<float>(done) / static_cast<float>(total)) * (98.0f - 20.0f);
    char percent[32];
    std::snprintf(percent, sizeof percent, "%.0f", static_cast<double>(pct));
    PatchProgress p;
    p.status = "downloading";
    p.progress_pct = std::min(pct, 98.0f);
    p.downloaded_bytes = done;
    p.total_bytes = total;
    p.current_file = result->file;
    p.message = "Downloading textures and sprites: " + std::to_string(done) + " / " + std::to_string(total) + " (" +
                percent + "%)";
    p.phase_key = "downloading_sprites_progress";
    p.params = PatchProgress::params_from<3>(
        {{{"current", std::to_string(done)}, {"total", std::to_string(total)}, {"percent", percent}}});
    run.sink(std::move(p));
  }
  if (failure) {
    limiter->close();
    jobs.cancel();
  }
  co_await jobs.join();
  if (failure) co_return fail(PatcherError::extraction(std::move(*failure)));
  co_return core::Result<void, PatcherError>{};
}

Task<core::Result<void, PatcherError>> sync_sprites_module(RunContext run, fs::path assets, ModuleTarget sprites,
                                                           bool repair) {
  const bool divergent = repair || co_await has_divergent_marker(run.rt, assets / ".sprites_version", sprites.sha256);

  const fs::path appearances = assets / "appearances.dat";
  if (sprites.appearances_url && (divergent || !co_await path_exists_async(run.rt, appearances))) {
    run.sink(whole_file_record(18, kAppearancesEstimate, "appearances.dat",
                               "Downloading canonical game definitions (appearances.dat)...", "downloading_appearances"));
    auto fetched = co_await fetch_required_file(run.rt, run.client, *sprites.appearances_url, appearances);
    if (!fetched) co_return fetched;
  }
  const fs::path catalog = assets / "catalog-content.json";
  if (sprites.catalog_url && (divergent || !co_await path_exists_async(run.rt, catalog))) {
    run.sink(whole_file_record(20, kCatalogEstimate, "catalog-content.json",
                               "Downloading canonical sprite catalog (catalog-content.json)...",
                               "downloading_sprite_catalog"));
    auto fetched = co_await fetch_required_file(run.rt, run.client, *sprites.catalog_url, catalog);
    if (!fetched) co_return fetched;
  }
  if (sprites.base_url) {
    auto synced = co_await sync_all_sprite_assets(run, *sprites.base_url, assets, catalog);
    if (!synced) co_return synced;
  }
  if (const std::string fingerprint = module_fingerprint(sprites); !fingerprint.empty()) {
    co_return co_await write_bytes_atomic(run.rt, assets / ".sprites_version", fingerprint);
  }
  co_return core::Result<void, PatcherError>{};
}

std::string module_fingerprint(const ModuleTarget& module) {
  return module.sha256 ? core::trim_copy(*module.sha256) : std::string();
}

}  // namespace patcher
