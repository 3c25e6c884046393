// The minimap module (one package unpacked into a chunk folder, plus its catalog) and the
// translation files.
#include <chrono>

#include "core/text.hpp"
#include "patcher/archive/archive_size.hpp"
#include "patcher/archive/extractor.hpp"
#include "patcher/check/markers.hpp"
#include "patcher/files/blocking.hpp"
#include "patcher/files/fs_tasks.hpp"
#include "patcher/files/layout.hpp"
#include "patcher/install/installed_files.hpp"
#include "patcher/modules/modules.hpp"
#include "patcher/transfer/resume.hpp"

namespace patcher {
namespace {

using core::fail;
using Outcome = core::Result<void, PatcherError>;

// After a failed attempt the bytes that arrived stay only when the next attempt, or the next
// run, can continue them (the resume record beside them names this download); else they go.
Task<void> drop_unless_resumable(runtime::Runtime& rt, const VerifiedDownload& download, const fs::path& temp) {
  if (!download.resumable || !download.expected_sha256) {
    co_await remove_file_quietly_async(rt, temp);
    co_return;
  }
  auto discard = [&] { discard_unusable_partial(download, temp); };
  (void)co_await offload_async(rt, std::move(discard));
}

PatchProgress retry_record(int attempt, std::uint64_t expected_size) {
  PatchProgress p;
  p.status = "downloading";
  p.progress_pct = 95;
  p.total_bytes = expected_size;
  p.current_file = std::string(kMinimapPackage);
  p.message = "Retrying minimap download (attempt " + std::to_string(attempt) + "/" +
              std::to_string(kMinimapAttempts) + ")...";
  p.phase_key = "retrying_minimap";
  p.params = ProgressParams{{"attempt", std::to_string(attempt)}, {"maxRetries", std::to_string(kMinimapAttempts)}};
  return p;
}

}  // namespace

fs::path minimap_partial_download(const fs::path& install_dir) {
  return install_dir / (std::string(kMinimapPackage) + std::string(kTempSuffix));
}

Task<bool> is_minimap_outdated(runtime::Runtime& rt, const fs::path& assets, const ModuleTarget& minimap) {
  const fs::path hd = minimap_dir(assets);
  const fs::path chunks = hd / kMinimapChunksDir;
  co_return co_await has_divergent_marker_async(rt, hd / kMinimapMarker, minimap.sha256) ||
      !co_await path_exists_async(rt, hd / kMinimapCatalogFile) || !co_await path_exists_async(rt, chunks) ||
      co_await is_dir_empty_async(rt, chunks);
}

Task<bool> are_locales_outdated(runtime::Runtime& rt, const fs::path& assets, const ModuleTarget& locales) {
  const fs::path dir = locales_dir(assets);
  if (co_await has_divergent_marker_async(rt, dir / kLocalesMarker, locales.sha256)) co_return true;
  for (std::string_view name : kLocaleFiles) {
    if (!co_await path_exists_async(rt, dir / name)) co_return true;
  }
  co_return false;
}

Task<core::Result<std::uint64_t, PatcherError>> download_minimap_package(RunContext run, VerifiedDownload download,
                                                                         fs::path temp_path) {
  std::optional<PatcherError> last_error;
  for (int attempt = 1; attempt <= kMinimapAttempts; ++attempt) {
    if (attempt >= 2) {
      if (run.cancel && run.cancel->is_cancelled()) break;  // paused: no retry
      co_await runtime::sleep_for(std::chrono::milliseconds(300 * attempt));
      run.sink(retry_record(attempt, download.expected_size));
    }
    auto received = co_await stream_verified_file(run.rt, run.client, download, temp_path, run.sink);
    if (received) co_return *received;
    co_await drop_unless_resumable(run.rt, download, temp_path);
    last_error = std::move(received).error();
  }
  co_return fail(std::move(*last_error));
}

Task<Outcome> download_and_extract_minimap_chunks(RunContext run, fs::path install_dir, fs::path minimap_dir,
                                                  ModuleTarget minimap, std::string fingerprint) {
  VerifiedDownload download = minimap_package_download(minimap, fingerprint);
  download.limiter = run.limiter;
  download.cancel = run.cancel;
  const fs::path temp = minimap_partial_download(install_dir);
  const fs::path chunks = minimap_dir / kMinimapChunksDir;
  if (auto room = co_await ensure_room_to_download(run.rt, install_dir, download, temp, run.free_space); !room) {
    co_return room;
  }
  auto received = co_await download_minimap_package(run, download, temp);
  if (!received) co_return fail(std::move(received).error());
  // A package that does not fit stays when the next run can take it as complete.
  auto growth = [&temp, &chunks] { return zip_extraction_growth(temp, chunks); };
  auto needed = co_await offload_async(run.rt, std::move(growth));
  if (!needed) {
    co_await discard_partial_async(run.rt, temp);
    co_return fail(std::move(needed).error());
  }
  if (auto room = co_await ensure_free_space_async(run.rt, install_dir, *needed, run.free_space); !room) {
    co_await drop_unless_resumable(run.rt, download, temp);
    co_return room;
  }

  PatchProgress extracting;
  extracting.status = "extracting";
  extracting.progress_pct = 98;
  extracting.downloaded_bytes = *received;
  extracting.total_bytes = *received;
  extracting.current_file = std::string(kMinimapPackage);
  extracting.message = "Extracting minimap chunks...";
  extracting.phase_key = "extracting_minimap";
  run.sink(std::move(extracting));

  if (auto made = co_await create_dirs_async(run.rt, chunks); !made) {
    co_await discard_partial_async(run.rt, temp);
    co_return made;
  }
  if (auto unmarked = co_await invalidate_marker_async(run.rt, minimap_dir / kMinimapMarker, fingerprint); !unmarked) {
    co_await discard_partial_async(run.rt, temp);
    co_return unmarked;
  }
  std::vector<std::string> written;
  auto extracted = co_await extract_zip_async(run.rt, temp, chunks, {run.cancel ? &*run.cancel : nullptr, &written});
  const std::string prefix = chunks.lexically_relative(install_dir).generic_string() + "/";
  if (auto recorded = co_await record_installed_files_async(run.rt, install_dir, kMinimapFilesRecord, prefix, written);
      extracted && !recorded) {
    extracted = std::move(recorded);
  }
  // A paused extraction keeps the verified package: the next run unpacks it without fetching it.
  if (!extracted && extracted.error().kind() == PatcherErrorKind::UpdateCancelled) co_return extracted;
  co_await discard_partial_async(run.rt, temp);
  if (!extracted) co_return extracted;
  if (minimap.catalog_url) {
    auto fetched =
        co_await fetch_required_file(run.rt, run.client, *minimap.catalog_url, minimap_dir / kMinimapCatalogFile);
    if (!fetched) co_return fetched;
  }
  if (!fingerprint.empty()) co_return co_await write_marker_async(run.rt, minimap_dir / kMinimapMarker, fingerprint);
  co_return Outcome{};
}

Task<Outcome> sync_minimap_module(RunContext run, fs::path install_dir, fs::path assets, ModuleTarget minimap,
                                  bool repair) {
  const fs::path hd = minimap_dir(assets);
  const fs::path catalog = hd / kMinimapCatalogFile;
  const bool needs_package = repair || co_await is_minimap_outdated(run.rt, assets, minimap);
  if (needs_package && minimap.zip_url) {
    auto done = co_await download_and_extract_minimap_chunks(run, install_dir, hd, minimap, module_fingerprint(minimap));
    if (!done) co_return done;
  }
  if (minimap.catalog_url && !co_await path_exists_async(run.rt, catalog)) {
    co_return co_await fetch_required_file(run.rt, run.client, *minimap.catalog_url, catalog);
  }
  co_return Outcome{};
}

Task<Outcome> sync_locales_module_with_options(RunContext run, fs::path assets, ModuleTarget locales, bool repair) {
  const fs::path dir = locales_dir(assets);
  if (!repair && !co_await are_locales_outdated(run.rt, assets, locales)) co_return Outcome{};
  if (!locales.base_url) co_return Outcome{};
  const std::string base(core::strip_trailing_slashes(*locales.base_url));
  if (auto made = co_await create_dirs_async(run.rt, dir); !made) co_return made;
  if (auto unmarked = co_await invalidate_marker_async(run.rt, dir / kLocalesMarker, module_fingerprint(locales)); !unmarked) {
    co_return unmarked;
  }
  for (std::string_view name : kLocaleFiles) {
    const std::string file(name);
    PatchProgress p;
    p.status = "downloading";
    p.progress_pct = 99;
    p.current_file = file;
    p.message = "Updating translation catalog (" + file + ")...";
    p.phase_key = "downloading_locale_catalog";
    p.params = PatchProgress::params_from<1>({{{"file", file}}});
    run.sink(std::move(p));
    auto fetched = co_await fetch_required_file(run.rt, run.client, base + "/" + file, dir / file);
    if (!fetched) co_return fetched;
  }
  if (const std::string fingerprint = module_fingerprint(locales); !fingerprint.empty()) {
    co_return co_await write_marker_async(run.rt, dir / kLocalesMarker, fingerprint);
  }
  co_return Outcome{};
}

}  // namespace patcher
