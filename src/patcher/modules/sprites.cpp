// The sprite module: game definitions, sprite catalog and the catalog's sprite files.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "core/crypto.hpp"
#include "core/fs.hpp"
#include "core/name_table.hpp"
#include "core/text.hpp"
#include "patcher/check/file_check.hpp"
#include "patcher/check/markers.hpp"
#include "patcher/files/blocking.hpp"
#include "patcher/files/fs_tasks.hpp"
#include "patcher/files/layout.hpp"
#include "patcher/files/safe_path.hpp"
#include "patcher/modules/modules.hpp"
#include "patcher/transfer/download.hpp"
#include "patcher/transfer/incoming_file.hpp"
#include "patcher/transfer/sprite_url.hpp"
#include "runtime/parallel.hpp"
#include "runtime/sync.hpp"

namespace patcher {
namespace {

using core::fail;

constexpr std::uint64_t kAppearancesEstimate = 4862287;
constexpr std::uint64_t kCatalogEstimate = 970440;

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

// A sprite body may exceed its catalog size by this much before the transfer is cut off (the
// size check then fails it anyway); a sprite without a size may be this large.
constexpr std::uint64_t kSpriteSizeSlack = 1 << 20;
constexpr std::uint64_t kUnsizedSpriteLimit = 64 << 20;

// The record of the file check: the file just checked and how many of how many are done.
PatchProgress file_check_progress(float pct, std::size_t done, std::size_t total, std::string file) {
  PatchProgress p;
  p.status = "checking";
  p.progress_pct = pct;
  p.downloaded_bytes = done;
  p.total_bytes = total;
  p.current_file = file;
  const std::string current = std::to_string(done), all = std::to_string(total);
  p.message = "Checking installed files: " + current + " / " + all + " (" + file + ")";
  p.phase_key = "verifying_files_progress";
  p.params = PatchProgress::params_from<3>({{{"current", current}, {"total", all}, {"file", std::move(file)}}});
  return p;
}

// Whether a kept entry's file needs fetching, from what the check found; an error when it could
// not be read.
enum class Freshness { Current, Outdated };
core::Result<Freshness, std::string> freshness(const CatalogFileEntry& entry, const FileState& state) {
  if (!state.error.empty()) return fail(state.error);
  if (!state.present || state.stamp.size == 0) return Freshness::Outdated;
  if (entry.size_bytes && *entry.size_bytes != state.stamp.size) return Freshness::Outdated;
  if (entry.sha256 && !core::is_blank(*entry.sha256) && !digest_matches(state.sha256, *entry.sha256)) {
    return Freshness::Outdated;
  }
  return Freshness::Current;
}

// The sprite files of one part of the catalog: the entries the sync may look at (type "sprite", a
// file that stays inside the assets folder; others are dropped unread), what the check found, and
// what the part adds to the outcome. Built in place and never moved: the items' names and
// destinations are views of its own texts.
struct SpritePart {
  SpritePart() = default;
  SpritePart(const SpritePart&) = delete;
  SpritePart& operator=(const SpritePart&) = delete;

  std::string names;                           // the files' names below the installation folder
  std::deque<std::string> respelled;           // destinations of names not in their normal form
  std::vector<FileCheck> items;
  std::vector<std::string_view> destinations;  // each item's file in its normal form
  std::vector<std::size_t> destination_hashes;
  std::vector<std::size_t> entries;            // each item's entry in the catalog part
  std::vector<FileState> states;
  std::vector<std::size_t> kept;               // the items of destinations no earlier entry names
  std::vector<CatalogFileEntry> outdated;
  std::optional<std::string> failure;          // why a kept file could not be read

  void list(const std::vector<CatalogFileEntry>& catalog_part, std::string_view prefix) {
    std::size_t name_bytes = 0;
    for (const auto& entry : catalog_part) name_bytes += prefix.size() + entry.file.size();
    names.reserve(name_bytes);  // no reallocation below: the views stay valid
    items.reserve(catalog_part.size());
    destinations.reserve(catalog_part.size());
    destination_hashes.reserve(catalog_part.size());
    entries.reserve(catalog_part.size());
    for (std::size_t i = 0; i < catalog_part.size(); ++i) {
      const CatalogFileEntry& entry = catalog_part[i];
      if (entry.type != "sprite" || entry.file.empty() || !is_safe_relative_name(entry.file)) continue;
      const std::size_t start = names.size();
      names.append(prefix).append(entry.file);
      const std::string_view name = std::string_view(names).substr(start);
      items.push_back({name, entry.size_bytes, entry.sha256 && !core::is_blank(*entry.sha256)});
      destinations.push_back(is_normalized_relative_name(entry.file)
                                 ? name.substr(prefix.size())
                                 : std::string_view(respelled.emplace_back(normalized_relative_name(entry.file))));
      destination_hashes.push_back(core::NameTable::hash_of(destinations.back()));  // here, on the part's thread
      entries.push_back(i);
    }
    states.resize(items.size());
  }

  // Once the part is settled: all but its outcome.
  void release_check() {
    std::string().swap(names);
    std::deque<std::string>().swap(respelled);
    std::vector<FileCheck>().swap(items);
    std::vector<std::string_view>().swap(destinations);
    std::vector<std::size_t>().swap(destination_hashes);
    std::vector<std::size_t>().swap(entries);
    std::vector<FileState>().swap(states);
    std::vector<std::size_t>().swap(kept);
  }
};

// Check progress from the checking threads, posted to the run's strand: at most one record per
// interval, and the last one always.
class CheckReporter {
 public:
  CheckReporter(runtime::Executor strand, const ProgressSink* sink, float pct)
      : strand_(std::move(strand)), sink_(sink), pct_(pct) {}
  bool wanted() const { return sink_ != nullptr; }
  // Before the first file is checked.
  void start(std::size_t total) {
    total_ = total;
    throttle_.emplace(total, ProgressThrottle::Clock::now());
  }
  // A file below the assets folder was checked; from any thread.
  void checked(std::string_view file) {
    std::lock_guard lock(mutex_);
    ++done_;
    if (!throttle_->on_chunk(1, ProgressThrottle::Clock::now())) return;
    asio::post(strand_, [sink = sink_, record = file_check_progress(pct_, done_, total_, std::string(file))]() mutable {
      (*sink)(std::move(record));
    });
  }

 private:
  runtime::Executor strand_;
  const ProgressSink* sink_;
  float pct_;
  std::mutex mutex_;
  std::size_t done_ = 0, total_ = 0;
  std::optional<ProgressThrottle> throttle_;
};

// Catalog entries per thread in the steps around the check (listing the files, comparing with the
// verify index, settling the outcome).
constexpr std::size_t kEntriesPerThread = 1024;

// Checks the sprite files of a catalog in three phases: the catalog is read (in parts on all cores
// when it is large) while the verify index is loaded, the files its parts list are checked on all
// cores, and what was found is saved. The index, kept in memory between checks, stands in for
// reading unchanged files; what was hashed goes back into it.
class SpriteCheck {
 public:
  SpriteCheck(const fs::path& assets, const SpriteCheckOptions& options, CheckReporter& reporter)
      : install_dir_(assets.parent_path()),
        prefix_(assets.filename().string() + "/"),
        options_(options),
        reporter_(reporter),
        threads_(std::max(1u, std::thread::hardware_concurrency())) {}

  // The outdated entries of the catalog text, in catalog order.
  core::Result<std::vector<CatalogFileEntry>, PatcherError> outdated_in(std::string_view catalog) {
    // Files changed from here on have times no earlier than this: their digests found now are
    // not to be trusted later.
    const std::int64_t check_began = file_system_now();
    auto reading = read_with_index(catalog);
    if (!reading) return fail(PatcherError::extraction("Failed to parse catalog-content.json: " + reading.error()));
    std::vector<std::vector<CatalogFileEntry>>& catalog_parts = reading->parts;
    parts_ = std::vector<SpritePart>(catalog_parts.size());
    std::size_t entries = 0;
    for (const auto& part : catalog_parts) entries += part.size();
    // The work per entry outside the check itself is small: a thread more is worth it only for
    // thousands of entries.
    part_threads_ = runtime::useful_threads(entries, kEntriesPerThread);
    auto ran = runtime::parallel_for(parts_.size(), part_threads_,
                                     [&](std::size_t part) { parts_[part].list(catalog_parts[part], prefix_); });
    if (!ran) return worker_failure(ran.error());

    const std::vector<CheckSlot> slots = keep_first_destinations();
    if (reporter_.wanted()) reporter_.start(slots.size());
    ran = check_slots(install_dir_, slots, known_from(index_), threads_, progress());
    if (!ran) return worker_failure(ran.error());

    auto saved = save_index();
    if (!saved) return worker_failure(saved.error());
    // What was hashed goes into the index in memory while the outcome is settled; the files'
    // names stay until both are done. Memory running out there only loses what it would remember.
    std::jthread remembering;
    if (options_.indexes != nullptr && options_.read_index && !*saved) {
      remembering = std::jthread([this, &slots, check_began] {
        (void)runtime::caught([&] {
          const auto checked = [&slots](std::size_t k) { return checked_file(*slots[k].item, *slots[k].state); };
          index_.remember(slots.size(), checked, check_began);
          options_.indexes->keep(install_dir_, std::move(index_));
        });
      });
    }
    ran = runtime::parallel_for(parts_.size(), part_threads_,
                                [&](std::size_t part) { settle(parts_[part], catalog_parts[part]); });
    if (remembering.joinable()) remembering.join();
    for (SpritePart& part : parts_) part.release_check();
    if (!ran) return worker_failure(ran.error());
    std::vector<CatalogFileEntry> outdated;
    for (SpritePart& part : parts_) {
      if (part.failure) return fail(PatcherError::io(*part.failure));
      std::move(part.outdated.begin(), part.outdated.end(), std::back_inserter(outdated));
    }
    return outdated;
  }

 private:
  static core::Failure<PatcherError> worker_failure(const std::string& what) {
    return fail(PatcherError::io(std::string(kWorkerFailedText) + what));
  }

  static std::int64_t file_system_now() {
    // The clock file times are taken from, which may lag the precise one by a tick.
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return timespec_ns(now);
  }

  // The catalog in parts, with the verify index loaded on a thread of its own meanwhile; an index
  // that cannot be had (memory ran out) leaves the check reading every file.
  core::Result<CatalogReading, std::string> read_with_index(std::string_view catalog) {
    std::jthread loader;
    if (options_.read_index) {
      loader = std::jthread([this] {
        auto loaded = runtime::caught([this] {
          return options_.indexes != nullptr ? options_.indexes->take(install_dir_) : VerifyIndex::load(install_dir_);
        });
        if (loaded) index_ = std::move(loaded).value();
      });
    }
    return read_catalog(catalog, threads_);
  }

  // Each destination once, in catalog order (the first entry wins, so no two jobs ever write the
  // same file); the kept files' slots for the check.
  std::vector<CheckSlot> keep_first_destinations() {
    std::vector<std::size_t> first_item{0};  // of each part, counted over all parts
    for (const SpritePart& part : parts_) first_item.push_back(first_item.back() + part.items.size());
    const auto destination = [&](std::size_t item) {
      const std::size_t part = static_cast<std::size_t>(std::upper_bound(first_item.begin(), first_item.end(), item) - first_item.begin()) - 1;
      return parts_[part].destinations[item - first_item[part]];
    };
    core::NameTable destinations(first_item.back());
    std::vector<CheckSlot> slots;
    slots.reserve(first_item.back());
    for (std::size_t part = 0; part < parts_.size(); ++part) {
      SpritePart& listed = parts_[part];
      for (std::size_t i = 0; i < listed.items.size(); ++i) {
        if (!destinations.insert_hashed(listed.destination_hashes[i], listed.destinations[i], first_item[part] + i, destination)) continue;
        listed.kept.push_back(i);
        slots.push_back({&listed.items[i], &listed.states[i]});
      }
    }
    return slots;
  }

  // The verify index after the check, when it is to be written and the check (or what earlier
  // checks of this process hashed) changes it: whether each part's files change it is found out
  // on the part's thread, and only then, when they do, the new text made the same way, a piece
  // per part. True when it was written; a failed write leaves the index as it was.
  core::Result<bool, std::string> save_index() {
    if (!options_.write_index) return false;
    std::atomic<bool> changed{index_.modified()};
    auto ran = runtime::parallel_for(parts_.size(), part_threads_, [&](std::size_t part) {
      const SpritePart& mine = parts_[part];
      for (std::size_t k = 0; k < mine.kept.size() && !changed.load(std::memory_order_relaxed); ++k) {
        if (index_.changed_by(checked_file(mine.items[mine.kept[k]], mine.states[mine.kept[k]]))) changed = true;
      }
    });
    if (!ran) return fail(std::move(ran).error());
    if (!changed) return false;
    VerifyIndex::Update update(index_, parts_.size());
    ran = runtime::parallel_for(parts_.size(), part_threads_, [&](std::size_t part) {
      const SpritePart& mine = parts_[part];
      for (const std::size_t i : mine.kept) update.add(part, checked_file(mine.items[i], mine.states[i]));
    });
    if (!ran) return fail(std::move(ran).error());
    return VerifyIndex::save_text(install_dir_, update.finish()).ok();
  }

  // What the part adds to the outcome: its outdated entries are taken out of the catalog part,
  // whose rest goes, on the part's own thread rather than all at the end on one.
  static void settle(SpritePart& part, std::vector<CatalogFileEntry>& catalog_part) {
    for (const std::size_t i : part.kept) {
      CatalogFileEntry& entry = catalog_part[part.entries[i]];
      const auto result = freshness(entry, part.states[i]);
      if (!result) {
        part.failure = result.error();
        break;
      }
      if (*result == Freshness::Outdated) part.outdated.push_back(std::move(entry));
    }
    std::vector<CatalogFileEntry>().swap(catalog_part);
  }

  CheckProgressFn progress() const {
    if (!reporter_.wanted()) return {};
    // Progress names the file as the catalog does, below the assets folder.
    return [this](const CheckProgress& p) { reporter_.checked(p.file.substr(prefix_.size())); };
  }

  const fs::path install_dir_;
  const std::string prefix_;  // the assets folder's name and a slash
  const SpriteCheckOptions& options_;
  CheckReporter& reporter_;
  const std::size_t threads_;
  std::vector<SpritePart> parts_;  // one per part the catalog was read in
  std::size_t part_threads_ = 1;   // the threads that work through the parts
  VerifyIndex index_;
};

struct JobResult {
  std::string file;
  std::optional<std::string> failure;
};

// The body cap of one sprite: its catalog size and some slack, or a fixed bound without a size.
std::uint64_t sprite_body_limit(const CatalogFileEntry& entry) {
  if (!entry.size_bytes) return kUnsizedSpriteLimit;
  return *entry.size_bytes > UINT64_MAX - kSpriteSizeSlack ? UINT64_MAX : *entry.size_bytes + kSpriteSizeSlack;
}

// Job outcomes in the order they end, handed to the run's task in batches: a drain is posted to its
// strand when the list turns non-empty, not one post per file. The first failure is kept; what
// ended after it is not reported.
class SpriteOutcomes : public std::enable_shared_from_this<SpriteOutcomes> {
 public:
  using Report = std::function<void(JobResult&)>;
  SpriteOutcomes(runtime::Executor strand, Report report) : strand_(std::move(strand)), report_(std::move(report)) {}

  void add(JobResult result) {
    bool first = false;
    {
      std::lock_guard lock(mutex_);
      if (result.failure && !failure_) failure_ = *result.failure;
      first = pending_.empty();
      pending_.push_back(std::move(result));
    }
    if (first) asio::post(strand_, [self = shared_from_this()] { self->drain(); });
  }
  // On the strand: reports what has ended since the last drain, up to the first failure.
  void drain() {
    std::vector<JobResult> ready;
    {
      std::lock_guard lock(mutex_);
      ready.swap(pending_);
    }
    for (auto& result : ready) {
      if (halted_ || result.failure) {
        halted_ = true;
        return;
      }
      report_(result);
    }
  }
  std::optional<std::string> failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
  }

 private:
  runtime::Executor strand_;
  Report report_;
  mutable std::mutex mutex_;
  std::vector<JobResult> pending_;
  std::optional<std::string> failure_;
  bool halted_ = false;  // touched on the strand only
};

// The catalog's checks of a received body of `size` bytes whose digest is `digest` (empty when the
// catalog gives none): a failure text, or nothing.
std::optional<std::string> catalog_mismatch(const CatalogFileEntry& entry, const std::string& destination,
                                            std::uint64_t size, const std::string& digest) {
  if (entry.size_bytes && *entry.size_bytes != size) {
    return "Size mismatch for " + destination + ": expected " + std::to_string(*entry.size_bytes) + ", got " +
           std::to_string(size);
  }
  if (!digest.empty()) {
    const std::string expected(core::trim(*entry.sha256));
    if (!core::iequals_ascii(digest, expected)) {
      return "SHA-256 checksum mismatch for " + destination + ": expected " + expected + ", got " + digest;
    }
  }
  return std::nullopt;
}

bool has_digest(const CatalogFileEntry& entry) { return entry.sha256 && !core::is_blank(*entry.sha256); }

// A whole body put in place of `destination`; its stamp there.
core::Result<FileStamp, PatcherError> write_whole(const fs::path& destination, std::string_view body) {
  auto file = IncomingFile::create(destination);
  if (!file) return core::fail(std::move(file).error());
  if (auto written = file->write(body); !written) return core::fail(std::move(written).error());
  return file->commit();
}

// The network side of one sprite while its transfer runs. A body of known size is held in memory
// and written whole; one without goes to its file as it arrives, hashed on the way.
struct SpriteTransfer {
  struct Streamed {
    IncomingFile file;
    std::optional<core::Sha256> hasher;  // when the catalog gives a digest
  };
  std::string body;
  std::unique_ptr<Streamed> streamed;  // a body without a catalog size (kept apart: most have one)
  std::uint64_t received = 0;
  std::optional<std::string> sink_failure;  // a failure text of the sinks' own, used as it is
  bool head_seen = false;

  // Takes a chunk of a body of at most `limit` bytes; false when it would pass the limit.
  core::Result<bool, PatcherError> take(std::string_view chunk, std::uint64_t limit) {
    if (chunk.size() > limit - received) return false;
    received += chunk.size();
    if (!streamed) {
      body.append(chunk);
      return true;
    }
    if (streamed->hasher) streamed->hasher->update(chunk);
    if (auto written_now = streamed->file.write(chunk); !written_now) return core::fail(std::move(written_now).error());
    return true;
  }

  // The catalog's checks of the whole body, then the file put in place: a failure text, or
  // nothing. A file whose digest the catalog gives goes into `piece` of the index update, named
  // `index_name` there.
  std::optional<std::string> finish(const CatalogFileEntry& entry, const fs::path& assets, std::string_view index_name,
                                    VerifyIndex::Update& index, std::size_t piece) {
    const fs::path destination_path = assets / entry.file;
    const std::string destination = destination_path.string();
    std::string digest;
    if (has_digest(entry)) digest = streamed ? streamed->hasher->finish_hex() : core::sha256_hex(body);
    if (auto mismatch = catalog_mismatch(entry, destination, received, digest)) return mismatch;
    auto done = streamed ? streamed->file.commit() : write_whole(destination_path, body);
    if (!done) return "Failed to write " + destination + ": " + done.error().display();
    if (!digest.empty()) index.add(piece, {index_name, CheckedFile::Outcome::hashed, *done, digest});
    return std::nullopt;
  }

  // Gives the memory and the descriptor back once the transfer has ended.
  void release() {
    std::string().swap(body);  // assigning an empty text would keep the memory
    streamed.reset();
  }
};

// Network loops of the sprite sync at most. One loop's libcurl work per request is about what the
// server spends on it, so one loop alone cannot keep the server busy; a few can, each writing the
// files it fetched. Over HTTP/2 each loop multiplexes its transfers on one connection, so this is
// also how many connections a sync opens to the CDN.
constexpr std::size_t kMaxSpriteLoops = 4;
// The catalog on disk was fetched whole, so it is no larger than a whole body may be; a larger
// file did not come from there and is not read.
constexpr std::uint64_t kMaxCatalogBytes = http::kDefaultMaxBodyBytes;

// Hands out the indices 0 .. count - 1 to `slices` takers. Each starts on a contiguous slice of
// its own: neighbours in a catalog share a folder, so the takers mostly write into different
// folders and do not queue for one folder's lock. A taker that is through helps with the slice
// that has the most left.
class SlicedIndices {
 public:
  SlicedIndices(std::size_t count, std::size_t slices) : slices_(std::max<std::size_t>(slices, 1)) {
    for (std::size_t i = 0; i < slices_.size(); ++i) {
      slices_[i].next = count * i / slices_.size();
      slices_[i].end = count * (i + 1) / slices_.size();
    }
  }

  std::optional<std::size_t> take(std::size_t slice) {
    if (auto index = take_from(slices_[slice % slices_.size()])) return index;
    for (;;) {
      Slice* fullest = nullptr;
      std::size_t most = 0;
      for (auto& other : slices_) {
        const std::size_t next = other.next.load();
        if (next < other.end && other.end - next > most) {
          most = other.end - next;
          fullest = &other;
        }
      }
      if (fullest == nullptr) return std::nullopt;
      if (auto index = take_from(*fullest)) return index;
    }
  }

 private:
  struct Slice {
    std::atomic<std::size_t> next{0};
    std::size_t end = 0;
  };
  static std::optional<std::size_t> take_from(Slice& slice) {
    const std::size_t index = slice.next.fetch_add(1);
    if (index < slice.end) return index;
    return std::nullopt;
  }
  std::vector<Slice> slices_;
};

std::size_t sprite_loops() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, kMaxSpriteLoops);
}

// Fetches the entries on sprite_loops() network loops, each driving its share of the
// kSpriteDownloadLimit connections from its own thread and checking and writing each body as soon
// as it has arrived, with no hand-off per file; each loop adds the files it wrote whose digest the
// catalog gives to its own piece of `written`. Returns when every entry has ended or after the
// first failure.
void fetch_sprites(RunContext& run, const std::vector<CatalogFileEntry>& entries, const core::url::Url& base,
                   const fs::path& assets, VerifyIndex::Update& written, SpriteOutcomes& outcomes,
                   const runtime::CancellationToken& stop) {
  const std::size_t loops = sprite_loops();
  const std::string index_prefix = assets.filename().string() + "/";
  std::vector<SpriteTransfer> transfers(entries.size());
  SlicedIndices indices(entries.size(), loops);
  auto url_of = [&](std::size_t index) { return sprite_url(base, entries[index].file); };

  auto request_for = [&](std::size_t index) -> http::BatchRequest {
    const CatalogFileEntry& entry = entries[index];
    SpriteTransfer& transfer = transfers[index];
    const std::uint64_t limit = sprite_body_limit(entry);
    if (entry.size_bytes) transfer.body.reserve(static_cast<std::size_t>(std::min(*entry.size_bytes, kSpriteSizeSlack)));
    http::BatchRequest batch_request{update_run_request(url_of(index)), {}, {}, index};
    batch_request.on_head = [&transfer, &entry, &assets, url = batch_request.request.url](const http::ResponseHead& head)
        -> core::Result<void, std::string> {
      transfer.head_seen = true;
      if (!head.success()) {
        transfer.sink_failure = "HTTP status error for " + url + ": " + describe_http_status(url, head);
        return fail("status");
      }
      if (!entry.size_bytes) {
        auto file = IncomingFile::create(assets / entry.file);
        if (!file) {
          transfer.sink_failure = "Failed to write " + (assets / entry.file).string() + ": " + file.error().display();
          return fail("create");
        }
        transfer.streamed.reset(new SpriteTransfer::Streamed{std::move(file).value(), std::nullopt});
        if (has_digest(entry)) transfer.streamed->hasher.emplace();
      }
      return {};
    };
    batch_request.on_chunk = [&transfer, &entry, &assets, limit](std::string_view chunk) -> core::Result<void, std::string> {
      auto taken = transfer.take(chunk, limit);
      if (!taken) {
        transfer.sink_failure = "Failed to write " + (assets / entry.file).string() + ": " + taken.error().display();
        return fail("write");
      }
      if (*taken) return {};
      if (!entry.size_bytes) return fail(http::body_too_large_text(limit));
      transfer.sink_failure = "Size mismatch for " + (assets / entry.file).string() + ": expected " +
                              std::to_string(*entry.size_bytes) + ", got more than " + std::to_string(limit);
      return fail("size");
    };
    if (run.limiter) batch_request.on_chunk = throttled_sink(run.limiter, std::move(batch_request.on_chunk), stop);
    return batch_request;
  };
  const auto done_on = [&](std::size_t loop) -> http::RequestDone {
    return [&, loop](http::BatchRequest& request, core::Result<http::ResponseHead, http::Error> outcome) -> bool {
      const std::size_t index = request.tag;
      SpriteTransfer& transfer = transfers[index];
      JobResult result{entries[index].file, std::nullopt};
      if (transfer.sink_failure) {
        result.failure = std::move(transfer.sink_failure);
      } else if (!outcome) {
        result.failure = (transfer.head_seen ? "Failed to read response bytes from " : "Request failed for ") +
                         url_of(index) + ": " + describe_http_error(outcome.error());
      } else {
        result.failure = transfer.finish(entries[index], assets, index_prefix + entries[index].file, written, loop);
      }
      transfer.release();
      const bool failed = result.failure.has_value();
      outcomes.add(std::move(result));
      if (failed) stop.cancel();
      return !failed;
    };
  };
  auto drive = [&](std::size_t loop) {
    // The loops share kSpriteDownloadLimit transfers between them, never more in all.
    const std::size_t transfers_here = kSpriteDownloadLimit / loops + (loop < kSpriteDownloadLimit % loops ? 1 : 0);
    http::NextRequest next = [&, loop]() -> std::optional<http::BatchRequest> {
      auto index = indices.take(loop);
      if (!index) return std::nullopt;
      return request_for(*index);
    };
    auto ran = runtime::caught([&] { return run.client.stream_each_blocking(transfers_here, next, done_on(loop), &stop); });
    std::optional<std::string> failure;
    if (!ran) {
      failure = std::move(ran).error();
    } else if (!*ran && !stop.is_cancelled()) {
      failure = ran->error().message;
    }
    if (failure) {
      outcomes.add(JobResult{std::string(), "Sprite download task failed: " + *failure});
      stop.cancel();
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < loops; ++i) threads.emplace_back(drive, i);
  drive(0);
  for (auto& thread : threads) thread.join();
}

PatchProgress sprite_progress(std::size_t done, std::size_t total, std::string file) {
  const float pct = 20.0f + (static_cast<float>(done) / static_cast<float>(total)) * (98.0f - 20.0f);
  char percent[32];
  std::snprintf(percent, sizeof percent, "%.0f", static_cast<double>(pct));
  PatchProgress p;
  p.status = "downloading";
  p.progress_pct = std::min(pct, 98.0f);
  p.downloaded_bytes = done;
  p.total_bytes = total;
  p.current_file = std::move(file);
  p.message = "Downloading textures and sprites: " + std::to_string(done) + " / " + std::to_string(total) + " (" +
              percent + "%)";
  p.phase_key = "downloading_sprites_progress";
  p.params = PatchProgress::params_from<3>(
      {{{"current", std::to_string(done)}, {"total", std::to_string(total)}, {"percent", percent}}});
  return p;
}

}  // namespace

Task<core::Result<std::vector<CatalogFileEntry>, PatcherError>> get_outdated_sprite_entries(runtime::Runtime& rt,
                                                                                           fs::path assets,
                                                                                           fs::path catalog,
                                                                                           SpriteCheckOptions options) {
  using Out = core::Result<std::vector<CatalogFileEntry>, PatcherError>;
  if (!co_await path_exists_async(rt, catalog)) co_return std::vector<CatalogFileEntry>{};
  CheckReporter reporter(co_await asio::this_coro::executor, options.progress, options.progress_pct);
  // All of it on the worker: the catalog's text and entries never outlive this step.
  auto check = [&]() -> Out {
    auto text = core::MappedFile::open(catalog, kMaxCatalogBytes);
    if (!text) return fail(PatcherError::io(std::move(text).error()));
    SpriteCheck sprites(assets, options, reporter);
    return sprites.outdated_in(text->bytes());
  };
  co_return co_await offload_async(rt, std::move(check));
}

Task<core::Result<void, PatcherError>> sync_all_sprite_assets(RunContext run, std::string base_url, fs::path assets,
                                                              fs::path catalog) {
  SpriteCheckOptions check{run.indexes, !run.repair, true, &run.sink, 20};
  auto outdated = co_await get_outdated_sprite_entries(run.rt, assets, catalog, check);
  if (!outdated) co_return fail(std::move(outdated).error());
  if (outdated->empty()) co_return core::Result<void, PatcherError>{};

  const std::size_t total = outdated->size();
  const std::vector<CatalogFileEntry> entries = std::move(outdated).value();
  auto base = sprite_base(base_url);
  if (!base) co_return fail(PatcherError::extraction(std::move(base).error()));
  // Successes are reported on this task's strand as they end, up to the first failure.
  std::size_t done = 0;
  SpriteOutcomes::Report report = [&done, &run, total](JobResult& result) {
    ++done;
    run.sink(sprite_progress(done, total, std::move(result.file)));
  };
  auto outcomes = std::make_shared<SpriteOutcomes>(co_await asio::this_coro::executor, std::move(report));
  // A pause of the run stops the transfers as a failure would.
  const runtime::CancellationToken stop = run.cancel ? run.cancel->child() : runtime::CancellationToken();
  // What was written goes into the verify index, failure or not: the next check reads none of it.
  auto work = [&] {
    const VerifyIndex index = VerifyIndex::load(assets.parent_path());
    VerifyIndex::Update update(index, sprite_loops());
    fetch_sprites(run, entries, *base, assets, update, *outcomes, stop);
    (void)VerifyIndex::save_text(assets.parent_path(), update.finish());
  };
  auto fetched = co_await offload_async(run.rt, std::move(work));
  outcomes->drain();  // whatever a posted drain has not reported yet
  // A pause leaves sprites unfetched without any failure: the module is not done.
  if (run.cancel && run.cancel->is_cancelled()) co_return fail(PatcherError::update_cancelled());
  if (auto failure = outcomes->failure()) co_return fail(PatcherError::extraction(std::move(*failure)));
  if (!fetched) co_return fail(PatcherError::extraction("Sprite download task failed: " + fetched.error().display()));
  co_return core::Result<void, PatcherError>{};
}

Task<core::Result<void, PatcherError>> sync_sprites_module(RunContext run, fs::path assets, ModuleTarget sprites,
                                                           bool repair) {
  const bool divergent = repair || co_await has_divergent_marker_async(run.rt, assets / kSpritesMarker, sprites.sha256);
  if (divergent) {
    auto unmarked = co_await invalidate_marker_async(run.rt, assets / kSpritesMarker, module_fingerprint(sprites));
    if (!unmarked) co_return unmarked;
  }

  const fs::path appearances = assets / kAppearancesFile;
  if (sprites.appearances_url && (divergent || !co_await path_exists_async(run.rt, appearances))) {
    run.sink(whole_file_record(18, kAppearancesEstimate, "appearances.dat",
                               "Downloading canonical game definitions (appearances.dat)...", "downloading_appearances"));
    auto fetched = co_await fetch_required_file(run.rt, run.client, *sprites.appearances_url, appearances);
    if (!fetched) co_return fetched;
  }
  const fs::path catalog = assets / kSpriteCatalogFile;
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
    co_return co_await write_marker_async(run.rt, assets / kSpritesMarker, fingerprint);
  }
  co_return core::Result<void, PatcherError>{};
}

std::string module_fingerprint(const ModuleTarget& module) {
  return module.sha256 ? core::trim_copy(*module.sha256) : std::string();
}

}  // namespace patcher
