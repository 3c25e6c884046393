#include "patcher/run/orchestrator.hpp"

#include "core/fs.hpp"
#include "core/platform_profile.hpp"
#include "core/text.hpp"
#include "patcher/archive/archive_size.hpp"
#include "patcher/archive/extractor.hpp"
#include "patcher/check/verify_index.hpp"
#include "patcher/chunks/chunked_install.hpp"
#include "patcher/files/blocking.hpp"
#include "patcher/files/disk_space.hpp"
#include "patcher/files/fs_tasks.hpp"
#include "patcher/files/layout.hpp"
#include "patcher/files/paths.hpp"
#include "patcher/files/safe_path.hpp"
#include "patcher/install/installed_files.hpp"
#include "patcher/modules/modules.hpp"
#include "patcher/transfer/resume.hpp"

namespace patcher {
namespace {

using core::fail;
using Outcome = core::Result<bool, PatcherError>;

constexpr std::string_view kUpdateRunUserAgent = "Talvex-Launcher/0.1.0";

const ModuleTarget* find_module(const RemoteManifest& manifest, std::string_view key) {
  auto it = manifest.modules.find(std::string(key));
  return it == manifest.modules.end() ? nullptr : &it->second;
}

PatchProgress start_record(bool repair) {
  PatchProgress p;
  p.status = "checking";
  p.current_file = "manifest.json";
  p.message = repair ? "Preparing full file verification and repair..." : "Checking server for updates...";
  p.phase_key = repair ? "preparing_repair" : "checking_updates";
  return p;
}

bool release_marker_matches(const std::string& marker_text, const ReleaseTarget& release) {
  return core::iequals_ascii(core::trim(marker_text), release.sha256);
}

Task<bool> is_sprites_update_needed(runtime::Runtime& rt, const fs::path& assets, const RemoteManifest& manifest,
                                    VerifyIndexMemory* indexes, const ProgressSink* progress, bool save_index) {
  if (const ModuleTarget* sprites = find_module(manifest, "sprites")) {
    if (co_await has_divergent_marker_async(rt, assets / kSpritesMarker, sprites->sha256)) co_return true;
  }
  SpriteCheckOptions check{indexes, true, save_index, progress, 0};
  auto outdated = co_await get_outdated_sprite_entries(rt, assets, assets / kSpriteCatalogFile, check);
  co_return !outdated || !outdated->empty();
}

// Downloads (or continues), verifies and unpacks the game package into the installation folder.
// A download that ends early stays for the next run to continue; a package that does not fit
// stays too, complete, so that the run after freeing space only checks its digest.
Task<core::Result<void, PatcherError>> install_package(RunContext run, const fs::path& install_dir,
                                                       const ReleaseTarget& release) {
  const fs::path temp = install_dir / (release.file_name + std::string(kTempSuffix));
  VerifiedDownload download = game_package_download(release);
  download.limiter = run.limiter;
  download.cancel = run.cancel;
  auto tidy = [&install_dir, &temp] {
    discard_partials_except(install_dir, {temp, minimap_partial_download(install_dir)});
  };
  (void)co_await offload_async(run.rt, std::move(tidy));
  if (auto room = co_await ensure_room_to_download(run.rt, install_dir, download, temp, run.free_space); !room) {
    co_return room;
  }

  auto received = co_await stream_verified_file(run.rt, run.client, download, temp, run.sink);
  if (!received) co_return fail(std::move(received).error());

  auto growth = [&temp, &install_dir, &release, &run] {
    // Counting stops once past the free space: the package cannot fit, whatever else it holds.
    auto free_bytes = run.free_space(nearest_existing_folder(install_dir));
    return package_extraction_growth(temp, release.file_name, install_dir, free_bytes.value_or(UINT64_MAX));
  };
  auto needed = co_await offload_async(run.rt, std::move(growth));
  if (!needed) {
    co_await discard_partial_async(run.rt, temp);
    co_return fail(std::move(needed).error());
  }
  if (auto room = co_await ensure_free_space_async(run.rt, install_dir, *needed, run.free_space); !room) {
    co_return room;
  }

  // From here on the installation holds neither the old release whole nor the new one yet.
  if (auto unmarked = co_await remove_version_markers_async(run.rt, install_dir); !unmarked) {
    co_await discard_partial_async(run.rt, temp);
    co_return unmarked;
  }

  PatchProgress extracting;
  extracting.status = "extracting";
  extracting.progress_pct = 15;
  extracting.downloaded_bytes = release.size_bytes;
  extracting.total_bytes = release.size_bytes;
  extracting.current_file = release.file_name;
  extracting.message = "Extracting game files...";
  extracting.phase_key = "extracting_game_files";
  run.sink(std::move(extracting));

  core::Result<void, PatcherError> unpacked;
  std::vector<std::string> written;
  const ExtractControl control{run.cancel ? &*run.cancel : nullptr, &written};
  if (release.file_name.ends_with(".zip")) {
    unpacked = co_await extract_zip_async(run.rt, temp, install_dir, control);
  } else if (release.file_name.ends_with(".tar.gz")) {
    unpacked = co_await extract_tar_gz_async(run.rt, temp, install_dir, control);
  }
  if (auto recorded = co_await record_installed_files_async(run.rt, install_dir, kPackageFilesRecord, "", written);
      unpacked && !recorded) {
    unpacked = std::move(recorded);
  }
  // A paused extraction keeps the verified package: the next run only checks its digest.
  if (!unpacked && unpacked.error().kind() == PatcherErrorKind::UpdateCancelled) co_return unpacked;
  co_await discard_partial_async(run.rt, temp);
  co_return unpacked;
}

bool paused(const UpdateOptions& options) { return options.cancel && options.cancel->is_cancelled(); }

Task<Outcome> run_update(runtime::Runtime& rt, const UpdateOptions& options, const ProgressSink& sink) {
  const fs::path& dir = options.install_dir;
  const fs::path assets = assets_dir(dir);
  const bool repair = options.force_repair;
  sink(start_record(repair));
  auto client = http::Client::create(update_run_client_options());
  if (!client) co_return fail(PatcherError::network(std::move(client).error()));
  // A repair trusts nothing remembered from earlier runs nor the verify index: it reads every file
  // again, once (it checks the sprites once).
  VerifyIndexMemory* indexes = repair ? nullptr : &process_verify_indexes();
  RunContext run{rt, **client, sink, indexes, repair, options.limiter, options.free_space, options.cancel};

  auto manifest = co_await fetch_manifest(rt, run.client, options.manifest_url);
  const std::string platform_key(core::platform_key());
  const auto release_it = manifest ? manifest->releases.find(platform_key) : decltype(manifest->releases.end()){};
  const bool chunked = manifest && release_it != manifest->releases.end() && release_it->second.content_index;
  // A repair forgets the markers before it starts, except one through a content index: that one
  // replaces only files that fail their check, so an interrupted repair leaves the rest as it was.
  if (repair && !chunked) {
    if (auto cleared = co_await clear_version_markers_async(rt, dir); !cleared) co_return fail(std::move(cleared).error());
  }
  if (!manifest) co_return fail(std::move(manifest).error());
  const RemoteManifest& m = *manifest;
  if (release_it == m.releases.end()) co_return fail(PatcherError::platform_not_found(platform_key));
  const ReleaseTarget& release = release_it->second;
  // The package is written next to the installation under this name: it must stay in that folder.
  if (!is_plain_file_name(release.file_name)) {
    co_return fail(PatcherError::invalid_manifest("release file_name is not a plain file name: \"" + release.file_name + "\""));
  }

  if (!repair && !co_await is_update_required(rt, dir, m, release, indexes, &sink, true)) {
    if (auto marked = co_await refresh_version_markers_async(rt, dir, m, release); !marked) co_return fail(std::move(marked).error());
    sink(ready_progress(release, m.game_version, "up_to_date", "Game up to date (v" + m.game_version + ")!"));
    co_return false;
  }
  if (auto made = co_await create_dirs_async(rt, dir); !made) co_return fail(std::move(made).error());
  const std::string installed = (co_await read_release_marker_async(rt, dir)).value_or(std::string());
  const bool package_current =
      !repair && co_await path_exists_async(rt, client_binary_path(dir)) && release_marker_matches(installed, release);
  if (paused(options)) co_return fail(PatcherError::update_cancelled());
  if (!package_current) {
    bool installed_from_chunks = false;
    if (chunked) {
      auto through_chunks = co_await chunks::install_from_content_index(run, dir, release);
      if (!through_chunks) co_return fail(std::move(through_chunks).error());
      installed_from_chunks = !through_chunks->has_value();
      // A pause that broke off the index's fetch does not send the run to the package.
      if (!installed_from_chunks && paused(options)) co_return fail(PatcherError::update_cancelled());
      if (!installed_from_chunks) {
        sink(chunks::content_index_fallback_progress(**through_chunks));
        if (repair) {
          if (auto cleared = co_await clear_version_markers_async(rt, dir); !cleared) co_return fail(std::move(cleared).error());
        }
      }
    }
    if (!installed_from_chunks) {
      if (auto installed_now = co_await install_package(run, dir, release); !installed_now) {
        co_return fail(std::move(installed_now).error());
      }
      co_await chunks::forget_chunked_install_async(rt, dir);
    }
  }
  if (auto made = co_await create_dirs_async(rt, assets); !made) co_return fail(std::move(made).error());
  if (paused(options)) co_return fail(PatcherError::update_cancelled());
  if (const ModuleTarget* sprites = find_module(m, "sprites")) {
    if (auto done = co_await sync_sprites_module(run, assets, *sprites, repair); !done) co_return fail(std::move(done).error());
  }
  if (paused(options)) co_return fail(PatcherError::update_cancelled());
  if (const ModuleTarget* minimap = find_module(m, "minimap")) {
    if (auto done = co_await sync_minimap_module(run, dir, assets, *minimap, repair); !done) {
      co_return fail(std::move(done).error());
    }
  }
  if (paused(options)) co_return fail(PatcherError::update_cancelled());
  if (const ModuleTarget* locales = find_module(m, "locales")) {
    if (auto done = co_await sync_locales_module_with_options(run, assets, *locales, repair); !done) {
      co_return fail(std::move(done).error());
    }
  }
  if (paused(options)) co_return fail(PatcherError::update_cancelled());
  if (auto marked = co_await write_version_markers_async(rt, dir, m, release); !marked) co_return fail(std::move(marked).error());
  sink(ready_progress(release, m.game_version, "update_complete",
                      "Update completed successfully (v" + m.game_version + ")!"));
  co_return true;
}

}  // namespace

http::ClientOptions update_run_client_options() {
  http::ClientOptions options;
  options.user_agent = std::string(kUpdateRunUserAgent);
  options.connect_timeout = http::Millis(0);  // 0: no limit of our own
  options.total_timeout = http::Millis(0);
  return options;
}

Task<core::Result<bool, PatcherError>> check_and_update_with_options(runtime::Runtime& rt, UpdateOptions options,
                                                                     ProgressSink sink) {
  RunAttempt attempt = [&rt, &options](const ProgressSink& watched) { return run_update(rt, options, watched); };
  co_return co_await run_with_network_retry(options.network_retry, options.retry_wake, options.cancel, sink,
                                            std::move(attempt));
}

Task<bool> is_update_required(runtime::Runtime& rt, fs::path install_dir, const RemoteManifest& manifest,
                              const ReleaseTarget& release, VerifyIndexMemory* indexes, const ProgressSink* progress,
                              bool save_index) {
  const fs::path assets = assets_dir(install_dir);
  if (indexes == nullptr) indexes = &process_verify_indexes();
  if (!co_await path_exists_async(rt, client_binary_path(install_dir))) co_return true;
  if (!co_await path_exists_async(rt, assets / kAppearancesFile) ||
      !co_await path_exists_async(rt, assets / kSpriteCatalogFile)) {
    co_return true;
  }
  if (co_await is_sprites_update_needed(rt, assets, manifest, indexes, progress, save_index)) co_return true;
  if (const ModuleTarget* minimap = find_module(manifest, "minimap")) {
    if (co_await is_minimap_outdated(rt, assets, *minimap)) co_return true;
  }
  if (const ModuleTarget* locales = find_module(manifest, "locales")) {
    if (co_await are_locales_outdated(rt, assets, *locales)) co_return true;
  }
  const auto marker = co_await read_release_marker_async(rt, install_dir);
  co_return !marker || !release_marker_matches(*marker, release);
}

PatchProgress ready_progress(const ReleaseTarget& release, std::string version, std::string phase_key,
                             std::string message) {
  PatchProgress p;
  p.status = "ready";
  p.progress_pct = 100;
  p.downloaded_bytes = release.size_bytes;
  p.total_bytes = release.size_bytes;
  p.message = std::move(message);
  p.phase_key = std::move(phase_key);
  p.params = PatchProgress::params_from<1>({{{"version", std::move(version)}}});
  return p;
}

}  // namespace patcher
