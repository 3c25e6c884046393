#include "patcher/chunks/chunked_install.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <thread>
#include <unordered_set>

#include "core/crypto.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "patcher/chunks/chunk_fetch.hpp"
#include "patcher/chunks/file_assembly.hpp"
#include "patcher/chunks/file_chunks.hpp"
#include "patcher/chunks/fresh_files.hpp"
#include "patcher/chunks/installation_scan.hpp"
#include "patcher/files/blocking.hpp"
#include "patcher/files/fs_tasks.hpp"
#include "patcher/files/layout.hpp"
#include "patcher/files/safe_path.hpp"
#include "patcher/install/installed_files.hpp"

namespace patcher::chunks {
namespace {

PatchProgress record(std::string status, float pct, std::string phase_key, std::string message) {
  PatchProgress p;
  p.status = std::move(status);
  p.progress_pct = pct;
  p.phase_key = std::move(phase_key);
  p.message = std::move(message);
  return p;
}

std::string percent_of(std::size_t done, std::size_t total) {
  return std::to_string(total == 0 ? 100 : done * 100 / total);
}

PatchProgress counting_record(std::string status, float from_pct, float to_pct, std::string phase_key,
                              const std::string& label, std::size_t done, std::size_t total) {
  const float ratio = total == 0 ? 1.0f : static_cast<float>(done) / static_cast<float>(total);
  const std::string percent = percent_of(done, total);
  PatchProgress p = record(std::move(status), from_pct + (to_pct - from_pct) * ratio, std::move(phase_key),
                           label + ": " + std::to_string(done) + " / " + std::to_string(total) + " (" + percent + "%)");
  p.downloaded_bytes = done;
  p.total_bytes = total;
  p.params = PatchProgress::params_from<3>(
      {{{"current", std::to_string(done)}, {"total", std::to_string(total)}, {"percent", percent}}});
  return p;
}

VerifiedDownload chunk_download_labels() {
  VerifiedDownload d;
  d.file_name = "chunks";
  d.progress_phase_key = "downloading_chunks_progress";
  d.progress_label = "Downloading changes";
  d.start_pct = 5;
  d.end_pct = 90;
  return d;
}

std::string megabytes(std::uint64_t bytes) {
  const auto tenths = (bytes * 10 + (1 << 19)) >> 20;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

// The index the run is to install, or why it cannot be used.
Task<core::Result<ContentIndex, std::string>> fetch_index(RunContext& run, const ContentIndexRef& ref) {
  if (!ref.problem.empty()) co_return core::fail("the content index entry is malformed: " + ref.problem);
  if (ref.size_bytes > kMaxContentIndexBytes) co_return core::fail("the content index is larger than the launcher reads");
  http::Request request = update_run_request(ref.url);
  request.max_body_bytes = ref.size_bytes;
  request.cancel = run.cancel;
  auto response = co_await run.client.send(run.rt, std::move(request));
  if (!response) co_return core::fail("the content index cannot be fetched: " + describe_http_error(response.error()));
  if (!response->head.success()) co_return core::fail(describe_http_status(ref.url, response->head));
  const std::string& body = response->body;
  if (body.size() != ref.size_bytes) co_return core::fail("the content index is not the size the manifest gives");
  if (!digest_matches(core::sha256_hex(body), core::trim(ref.sha256)))
    co_return core::fail("the content index fails its SHA-256");
  auto index = parse_content_index(body);
  if (!index) co_return core::fail("the content index is damaged: " + index.error());
  for (const auto& file : index->files) {
    if (is_reserved_install_path(file.path)) co_return core::fail("the content index names a reserved path");
  }
  co_return std::move(index).value();
}

// The index the previous chunked install left: the files it owned and their chunks.
std::optional<ContentIndex> installed_index(const fs::path& install_dir) {
  auto text = core::read_file(install_dir / kInstalledContentIndex, kMaxContentIndexBytes);
  if (!text) return std::nullopt;
  auto index = parse_content_index(*text);
  if (!index) return std::nullopt;
  return std::move(index).value();
}

// What the verify index is to vouch for after the run: the files it wrote and those it read and
// found right, each with its stamp as it is now.
std::vector<WrittenFile> files_to_record(const fs::path& install_dir, const ContentIndex& index,
                                         const std::vector<std::size_t>& written, std::vector<WrittenFile> read_and_right) {
  for (std::size_t at : written) {
    const IndexedFile& file = index.files[at];
    auto stamp = stamp_of(install_dir / file.path);
    if (stamp) read_and_right.push_back({file.path, *stamp, digest_hex(file.sha256)});
  }
  return read_and_right;
}

// Whether every folder between the installation and `relative` is a folder, not a link to one.
bool runs_through_folders_only(const fs::path& install_dir, std::string_view relative) {
  fs::path at = install_dir;
  for (const auto& part : fs::path(relative).parent_path()) {
    at /= part;
    std::error_code ec;
    if (fs::symlink_status(at, ec).type() != fs::file_type::directory) return false;
  }
  return true;
}

// The first folder below the installation, on the way to a file to be written, that is a link or
// anything but a folder: the package's extraction writes through it, the chunk path never does.
std::optional<std::string> linked_folder_on_the_way(const fs::path& install_dir, const ContentIndex& index,
                                                    const std::vector<std::size_t>& work) {
  std::unordered_set<std::string> checked;
  for (std::size_t w : work) {
    fs::path relative;
    for (const auto& part : fs::path(index.files[w].path).parent_path()) {
      relative /= part;
      if (!checked.insert(relative.string()).second) continue;
      std::error_code ec;
      const auto type = fs::symlink_status(install_dir / relative, ec).type();
      if (type != fs::file_type::directory && type != fs::file_type::not_found) return relative.string();
    }
  }
  return std::nullopt;
}

// Files the previous release owned and the new one does not; never a link or what one leads to,
// and folders only when they are left empty.
void remove_dropped_files(const fs::path& install_dir, const std::vector<std::string>& dropped) {
  for (const auto& relative : dropped) {
    if (!is_safe_relative_name(relative) || is_reserved_install_path(relative)) continue;
    if (is_protected_user_config_entry(relative)) continue;  // the player's, never the release's
    if (!runs_through_folders_only(install_dir, relative)) continue;
    const fs::path path = install_dir / relative;
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) continue;
    fs::remove(path, ec);
    for (fs::path parent = path.parent_path(); parent != install_dir && parent.string().size() > install_dir.string().size();
         parent = parent.parent_path()) {
      if (::rmdir(parent.c_str()) != 0) break;  // not empty (or gone): stop climbing
    }
  }
}

// Which chunks the run fetches and where each one goes: in place into fresh files, and into the
// staging folder for the files that replace old ones.
struct Plan {
  std::vector<std::size_t> fresh;    // index positions of files the installation does not hold
  std::vector<std::size_t> changed;  // index positions of files that replace an old one
  std::vector<ChunkRef> missing;     // each once
  std::vector<std::vector<std::pair<std::size_t, std::size_t>>> places;  // per missing chunk: (fresh file, chunk)
  std::vector<bool> staged;          // per missing chunk: a changed file needs it too
  std::uint64_t space_needed = 0;
};

Plan plan_fetches(const ContentIndex& index, const InstallationScan& scan, const std::vector<FreshFile>& fresh,
                  std::vector<std::size_t> fresh_positions, std::vector<std::size_t> changed_positions) {
  Plan plan;
  plan.fresh = std::move(fresh_positions);
  plan.changed = std::move(changed_positions);
  std::unordered_map<Digest, std::size_t, DigestHash> missing_at;
  const auto is_local = [&scan](const Digest& d) { return scan.staged.contains(d) || scan.sources.contains(d); };
  const auto slot_for = [&](const ChunkRef& chunk) {
    auto [it, added] = missing_at.try_emplace(chunk.sha256, plan.missing.size());
    if (added) {
      plan.missing.push_back(chunk);
      plan.places.emplace_back();
      plan.staged.push_back(false);
    }
    return it->second;
  };
  for (std::size_t f = 0; f < fresh.size(); ++f) {
    const IndexedFile& file = index.files[fresh[f].index_at];
    for (std::size_t k = 0; k < file.chunks.size(); ++k) {
      if (fresh[f].in_place[k]) continue;
      plan.space_needed += file.chunks[k].length;
      if (!is_local(file.chunks[k].sha256)) plan.places[slot_for(file.chunks[k])].emplace_back(f, k);
    }
  }
  std::uint64_t largest_changed = 0;
  for (std::size_t w : plan.changed) {
    const IndexedFile& file = index.files[w];
    largest_changed = std::max(largest_changed, file.size);
    for (const auto& chunk : file.chunks) {
      if (is_local(chunk.sha256)) continue;
      const std::size_t at = slot_for(chunk);
      if (!plan.staged[at]) plan.space_needed += chunk.length;
      plan.staged[at] = true;
    }
  }
  plan.space_needed += largest_changed;
  return plan;
}

// Every chunk is checked against its name, so a file its chunks do not make is the index's fault.
bool index_misdescribes_a_file(const PatcherError& error) { return error.kind() == PatcherErrorKind::ChecksumMismatch; }

std::string misdescribed_file_reason(const PatcherError& error) {
  return "the content index does not describe " + error.file() + " as its chunks make it";
}

// The package is installed instead: the fresh files written for this attempt go.
Task<void> discard_fresh_files(runtime::Runtime& rt, const fs::path& install_dir, const ContentIndex& ci,
                               const FreshFiles& fresh_set) {
  auto discard = [&install_dir, &ci, &fresh_set] {
    for (const auto& file : fresh_set.files) ::unlink(assembly_path(install_dir, ci.files[file.index_at]).c_str());
  };
  (void)co_await offload_async(rt, std::move(discard));
}

}  // namespace

PatchProgress content_index_fallback_progress(const std::string& reason) {
  PatchProgress p = record("downloading", 0, "content_index_unusable",
                           "Downloading the whole package instead (" + reason + ")");
  p.params = PatchProgress::params_from<1>({{{"reason", reason}}});
  return p;
}

Task<void> forget_chunked_install_async(runtime::Runtime& rt, fs::path install_dir) {
  auto discard = [&install_dir] {
    std::error_code ec;
    fs::remove_all(install_dir / kChunkStagingDir, ec);
    fs::remove(install_dir / kInstalledContentIndex, ec);
  };
  (void)co_await offload_async(rt, std::move(discard));
}

Task<ChunkedOutcome> install_from_content_index(RunContext run, fs::path install_dir, ReleaseTarget release) {
  const auto strand = co_await asio::this_coro::executor;
  const ProgressSink& sink = run.sink;
  auto emit = [strand, &sink](PatchProgress p) {
    asio::post(strand, [&sink, p = std::move(p)]() mutable { sink(std::move(p)); });
  };

  auto index = co_await fetch_index(run, *release.content_index);
  if (!index) co_return std::optional<std::string>(std::move(index).error());
  const ContentIndex& ci = *index;
  const fs::path staging = install_dir / kChunkStagingDir;

  std::unordered_set<std::string_view> listed;
  for (const auto& file : ci.files) listed.insert(file.path);
  // A repair trusts neither the verify index nor the previous index: it reads every file.
  const bool trusting = !run.repair;
  auto previous = [&install_dir, trusting] {
    struct Remembered {
      std::optional<ContentIndex> index;
      VerifyIndex verify;
    } remembered{installed_index(install_dir), trusting ? VerifyIndex::load(install_dir) : VerifyIndex{}};
    return remembered;
  };
  auto remembered = co_await offload_async(run.rt, std::move(previous));
  if (!remembered) co_return core::fail(std::move(remembered).error());
  std::vector<std::string> dropped;
  if (remembered->index) {
    for (const auto& file : remembered->index->files) {
      if (!listed.contains(file.path)) dropped.push_back(file.path);
    }
  }
  const Known known = trusting ? Known(&remembered->verify, remembered->index ? &*remembered->index : nullptr, ci.chunking)
                               : Known();

  // Checking: each listed file read once, chunked by the new rule, unless the verify index vouches for it.
  auto on_checked = [&emit](std::size_t done, std::size_t total) {
    emit(counting_record("verifying", 0, 5, "checking_files_progress", "Checking installed files", done, total));
  };
  const std::size_t scan_threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  auto scanned = co_await scan_installation_async(run.rt, install_dir, ci, dropped, staging, known, scan_threads, on_checked);
  if (!scanned) co_return core::fail(std::move(scanned).error());
  InstallationScan& scan = *scanned;
  // Files the package never installs (the player's own configuration) are not the index's either.
  std::erase_if(scan.work, [&ci](std::size_t w) { return is_protected_user_config_entry(ci.files[w].path); });
  const std::vector<std::size_t> written = scan.work;
  auto look_for_links = [&install_dir, &ci, &written] { return linked_folder_on_the_way(install_dir, ci, written); };
  auto linked = co_await offload_async(run.rt, std::move(look_for_links));
  if (!linked) co_return core::fail(std::move(linked).error());
  if (*linked) co_return std::optional<std::string>("the installation's folder " + **linked + " is a link or not a folder");
  // The release's files are the launcher's from before the first of them is written, as an
  // extraction records what it begins: an uninstall or a move takes them, finished or not.
  std::vector<std::string> owned;
  for (const auto& file : ci.files) {
    if (!is_protected_user_config_entry(file.path)) owned.push_back(file.path);
  }
  if (auto recorded = co_await record_installed_files_async(run.rt, install_dir, kPackageFilesRecord, "", owned); !recorded) {
    co_return core::fail(std::move(recorded).error());
  }

  std::vector<std::size_t> fresh_positions, changed_positions;
  {
    std::unordered_set<std::string_view> on_disk(scan.source_files.begin(), scan.source_files.end());
    for (std::size_t w : scan.work) (on_disk.contains(ci.files[w].path) ? changed_positions : fresh_positions).push_back(w);
  }
  auto prepare = [&install_dir, &ci, &fresh_positions] { return prepare_fresh_files(install_dir, ci, fresh_positions); };
  auto prepared = co_await offload_async(run.rt, std::move(prepare));
  if (!prepared) co_return core::fail(std::move(prepared).error());
  std::vector<FreshFile>& fresh = *prepared;
  const Plan plan = plan_fetches(ci, scan, fresh, std::move(fresh_positions), std::move(changed_positions));

  std::uint64_t stored_to_fetch = 0;
  for (const auto& chunk : plan.missing) stored_to_fetch += chunk.stored_size;
  if (run.repair && !scan.work.empty()) {
    PatchProgress repairing = record("downloading", 5, "repairing_files",
                                     "Repairing: " + std::to_string(scan.work.size()) + " files need " +
                                         megabytes(stored_to_fetch) + " MB");
    repairing.total_bytes = stored_to_fetch;
    repairing.params = PatchProgress::params_from<2>(
        {{{"files", std::to_string(scan.work.size())}, {"totalMb", megabytes(stored_to_fetch)}}});
    sink(std::move(repairing));
  }
  if (!scan.work.empty()) {
    const std::uint64_t needed = plan.space_needed + kDownloadSpaceMargin;
    if (auto room = co_await ensure_free_space_async(run.rt, install_dir, needed, run.free_space); !room) {
      co_return core::fail(std::move(room).error());
    }
  }

  // From the first file put in place on, the folder is neither the old release nor the new one.
  std::mutex invalidation;
  bool invalidated = false;
  auto invalidate_markers = [&]() -> core::Result<void, PatcherError> {
    std::lock_guard lock(invalidation);
    if (std::exchange(invalidated, true)) return {};
    for (auto marker : {kReleaseMarker, kInstallationRecord}) {
      if (auto removed = core::remove_file(install_dir / marker); !removed) {
        return core::fail(PatcherError::io(removed.error()));
      }
    }
    return {};
  };
  FreshFiles fresh_set;
  fresh_set.install_dir = install_dir;
  fresh_set.staging = staging;
  fresh_set.index = &ci;
  fresh_set.scan = &scan;
  fresh_set.files = std::move(fresh);
  fresh_set.before_rename = invalidate_markers;
  // A fresh file made of fetched chunks (and chunks a killed run left in place) only is hashed in
  // order as they are written and finished by the worker that hashes its last one, while the others
  // fetch on.
  std::vector<std::unique_ptr<InOrderHash>> in_order(fresh_set.files.size());
  std::vector<std::uint8_t> finished_early(fresh_set.files.size(), 0);
  for (std::size_t f = 0; f < fresh_set.files.size(); ++f) {
    const FreshFile& file = fresh_set.files[f];
    const auto& chunks = ci.files[file.index_at].chunks;
    bool fetched_only = std::find(file.in_place.begin(), file.in_place.end(), false) != file.in_place.end();
    for (std::size_t k = 0; k < chunks.size() && fetched_only; ++k) {
      if (!file.in_place[k] && (scan.staged.contains(chunks[k].sha256) || scan.sources.contains(chunks[k].sha256))) fetched_only = false;
    }
    if (fetched_only) in_order[f] = std::make_unique<InOrderHash>(file);
  }

  if (!plan.missing.empty()) {
    if (std::find(plan.staged.begin(), plan.staged.end(), true) != plan.staged.end()) {
      if (auto made = co_await create_dirs_async(run.rt, staging); !made) co_return core::fail(std::move(made).error());
    }
    ChunkFetch fetch;
    fetch.store_url = ci.chunk_store;
    fetch.chunks = plan.missing;
    fetch.limiter = run.limiter;
    fetch.cancel = run.cancel;
    const VerifiedDownload labels = chunk_download_labels();
    fetch.progress = [&emit, &labels](std::uint64_t received, std::uint64_t total) {
      emit(build_chunk_progress(labels, received, total));
    };
    fetch.deliver = [&](std::size_t at, std::span<const std::uint8_t> bytes) -> core::Result<void, PatcherError> {
      for (const auto& [f, k] : plan.places[at]) {
        const FreshFile& file = fresh_set.files[f];
        if (auto wrote = write_fresh_chunk(install_dir, ci.files[file.index_at], file.offsets[k], bytes); !wrote) return wrote;
      }
      if (plan.staged[at]) {
        if (auto kept = stage_chunk(staging, plan.missing[at].sha256, bytes); !kept) return kept;
      }
      for (const auto& [f, k] : plan.places[at]) {
        if (!in_order[f]) continue;
        const FreshFile& file = fresh_set.files[f];
        const IndexedFile& indexed = ci.files[file.index_at];
        auto digest = in_order[f]->written(k, bytes, file, indexed, assembly_path(install_dir, indexed));
        if (!digest) return core::fail(std::move(digest).error());
        if (!*digest) continue;
        if (auto placed = place_fresh_file(fresh_set, f, **digest); !placed) return placed;
        finished_early[f] = 1;
      }
      return {};
    };
    auto fetched = co_await fetch_chunks_async(run.rt, run.client, fetch);
    if (!fetched && index_misdescribes_a_file(fetched.error())) {
      co_await discard_fresh_files(run.rt, install_dir, ci, fresh_set);
      co_return std::optional<std::string>(misdescribed_file_reason(fetched.error()));
    }
    if (!fetched) co_return core::fail(std::move(fetched).error());
    if (*fetched) {
      co_await discard_fresh_files(run.rt, install_dir, ci, fresh_set);
      co_return std::optional<std::string>("chunks cannot be fetched: " + **fetched);
    }
    for (std::size_t at = 0; at < plan.missing.size(); ++at) {
      for (const auto& [f, k] : plan.places[at]) fresh_set.files[f].in_place[k] = true;
      if (plan.staged[at]) scan.staged.insert(plan.missing[at].sha256);
    }
  }

  const std::size_t threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  if (!fresh_set.files.empty()) {
    if (auto done = co_await finish_fresh_files_async(run.rt, fresh_set, finished_early, threads); !done) {
      if (!index_misdescribes_a_file(done.error())) co_return core::fail(std::move(done).error());
      co_await discard_fresh_files(run.rt, install_dir, ci, fresh_set);
      co_return std::optional<std::string>(misdescribed_file_reason(done.error()));
    }
    emit(counting_record("extracting", 90, 99, "installing_files_progress", "Installing files", fresh_set.files.size(),
                         scan.work.size()));
  }

  scan.work = plan.changed;
  Assembly assembly;
  assembly.install_dir = install_dir;
  assembly.staging = staging;
  assembly.index = &ci;
  assembly.before_first_replace = invalidate_markers;
  const std::size_t done_before = fresh_set.files.size(), total_files = fresh_set.files.size() + plan.changed.size();
  assembly.progress = [&emit, done_before, total_files](std::size_t done, std::size_t) {
    emit(counting_record("extracting", 90, 99, "installing_files_progress", "Installing files", done_before + done,
                         total_files));
  };
  auto finish = [&assembly, &scan, &ci, &install_dir, &dropped, &staging, &written]() -> core::Result<void, PatcherError> {
    if (auto assembled = assemble_files_blocking(assembly, scan); !assembled) return assembled;
    for (std::size_t i : scan.mode_fixes) {
      std::error_code ec;
      fs::permissions(install_dir / ci.files[i].path, static_cast<fs::perms>(ci.files[i].mode), fs::perm_options::replace, ec);
    }
    remove_dropped_files(install_dir, dropped);
    if (auto saved = write_bytes_atomic_blocking(install_dir / kInstalledContentIndex, write_content_index(ci)); !saved) {
      return saved;
    }
    // The first check after the run reads none of these again.
    if (auto recorded = record_written_files(install_dir, files_to_record(install_dir, ci, written, std::move(scan.read_and_right)));
        !recorded) {
      return recorded;
    }
    std::error_code ec;
    fs::remove_all(staging, ec);
    return {};
  };
  auto finished = co_await offload_async(run.rt, std::move(finish));
  if (!finished && index_misdescribes_a_file(finished.error())) {
    co_return std::optional<std::string>(misdescribed_file_reason(finished.error()));
  }
  if (!finished) co_return core::fail(std::move(finished).error());
  co_return std::optional<std::string>();
}

}  // namespace patcher::chunks
