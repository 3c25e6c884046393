// Synchronisation of the release's content modules: sprites (game definitions, sprite catalog and
// the individual sprite files), the minimap (one package unpacked into a chunk folder, plus its
// catalog) and the translation files. Each module removes a marker naming another release before
// it replaces that release's files, and writes its own only after it is complete, so an
// interrupted run repeats the module next time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "http/client.hpp"
#include "patcher/files/disk_space.hpp"
#include "patcher/manifest/models.hpp"
#include "patcher/transfer/download.hpp"
#include "patcher/transfer/rate_limiter.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace patcher {

namespace fs = std::filesystem;

inline constexpr std::size_t kSpriteDownloadLimit = 30;
inline constexpr int kMinimapAttempts = 3;

class VerifyIndexMemory;

// The shared pieces of one update run.
struct RunContext {
  runtime::Runtime& rt;
  http::Client& client;
  const ProgressSink& sink;
  VerifyIndexMemory* indexes = nullptr;  // the digests the run's steps reuse; none: each check loads the index
  bool repair = false;             // a repair trusts no remembered digest and no verify index
  std::shared_ptr<RateLimiter> limiter;  // the run's bandwidth limit; none: unlimited
  FreeSpaceProbe free_space = statvfs_free_bytes;  // asked before each package is downloaded and unpacked
  std::optional<runtime::CancellationToken> cancel;  // the player's pause; none: runs to its end
};

// How the sprite check learns digests without reading files, and whom it tells how far it is.
struct SpriteCheckOptions {
  VerifyIndexMemory* indexes = nullptr;    // where the index is taken from and kept in, with what was hashed
  bool read_index = false;                 // trust the installation's verify index
  bool write_index = false;                // record what was hashed in the verify index
  const ProgressSink* progress = nullptr;  // verifying_files_progress records
  float progress_pct = 0;
};

Task<core::Result<void, PatcherError>> sync_sprites_module(RunContext run, fs::path assets, ModuleTarget sprites,
                                                           bool repair);

// Catalog entries of type "sprite" whose file is missing, empty, of another size or another hash,
// in catalog order. Entries whose `file` is not a safe relative path are dropped unread; of entries
// that name the same file, the first is kept. The verify index lies in the folder above `assets`.
Task<core::Result<std::vector<CatalogFileEntry>, PatcherError>> get_outdated_sprite_entries(
    runtime::Runtime& rt, fs::path assets, fs::path catalog, SpriteCheckOptions options = {});

// Fetches every outdated sprite over kSpriteDownloadLimit transfers at most, each taking the next
// entry when it is free; the first failure cancels the transfers in flight and ends the step.
Task<core::Result<void, PatcherError>> sync_all_sprite_assets(RunContext run, std::string base_url, fs::path assets,
                                                              fs::path catalog);

// Whether the minimap package is to be fetched: its marker differs, or its catalog or chunk folder
// is missing, or the chunk folder is empty.
Task<bool> is_minimap_outdated(runtime::Runtime& rt, const fs::path& assets, const ModuleTarget& minimap);
// Whether the translation files are to be fetched: their marker differs or one of them is missing.
Task<bool> are_locales_outdated(runtime::Runtime& rt, const fs::path& assets, const ModuleTarget& locales);

// Where the minimap package is downloaded to, beside the game package's partial file.
fs::path minimap_partial_download(const fs::path& install_dir);
Task<core::Result<void, PatcherError>> sync_minimap_module(RunContext run, fs::path install_dir, fs::path assets,
                                                           ModuleTarget minimap, bool repair);
Task<core::Result<void, PatcherError>> download_and_extract_minimap_chunks(RunContext run, fs::path install_dir,
                                                                           fs::path minimap_dir, ModuleTarget minimap,
                                                                           std::string fingerprint);
// Up to kMinimapAttempts attempts, waiting 300 ms × the attempt number before each retry. A
// package of known size and digest is continued from what earlier attempts or runs left.
Task<core::Result<std::uint64_t, PatcherError>> download_minimap_package(RunContext run, VerifiedDownload download,
                                                                         fs::path temp_path);

Task<core::Result<void, PatcherError>> sync_locales_module_with_options(RunContext run, fs::path assets,
                                                                        ModuleTarget locales, bool repair);

// The module's fingerprint: its sha256 trimmed, empty when absent.
std::string module_fingerprint(const ModuleTarget& module);

}  // namespace patcher
