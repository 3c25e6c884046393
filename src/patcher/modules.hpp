// Synchronisation of the release's content modules: sprites (game definitions, sprite catalog and
// the individual sprite files), the minimap (one package unpacked into a chunk folder, plus its
// catalog) and the translation files. Each module writes its marker only after it is complete, so
// an interrupted run repeats the module next time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "http/client.hpp"
#include "patcher/download.hpp"
#include "patcher/models.hpp"
#include "runtime/runtime.hpp"

namespace patcher {

namespace fs = std::filesystem;

inline constexpr std::size_t kSpriteDownloadLimit = 30;
inline constexpr int kMinimapAttempts = 3;

// The shared pieces of one update run.
struct RunContext {
  runtime::Runtime& rt;
  http::Client& client;
  const ProgressSink& sink;
};

Task<core::Result<void, PatcherError>> sync_sprites_module(RunContext run, fs::path assets, ModuleTarget sprites,
                                                           bool repair);

// Catalog entries of type "sprite" whose file is missing, empty, of another size or another hash,
// in catalog order. Entries whose `file` is not a safe relative path are dropped unread.
Task<core::Result<std::vector<CatalogFileEntry>, PatcherError>> get_outdated_sprite_entries(runtime::Runtime& rt,
                                                                                           fs::path assets,
                                                                                           fs::path catalog);

// Fetches every outdated sprite, at most kSpriteDownloadLimit at once; the first failing job stops
// the others.
Task<core::Result<void, PatcherError>> sync_all_sprite_assets(RunContext run, std::string base_url, fs::path assets,
                                                              fs::path catalog);

Task<core::Result<void, PatcherError>> sync_minimap_module(RunContext run, fs::path install_dir, fs::path assets,
                                                           ModuleTarget minimap, bool repair);
Task<core::Result<void, PatcherError>> download_and_extract_minimap_chunks(RunContext run, fs::path install_dir,
                                                                           fs::path minimap_dir, ModuleTarget minimap,
                                                                           std::string fingerprint);
// Up to kMinimapAttempts attempts, waiting 300 ms × the attempt number before each retry.
Task<core::Result<std::uint64_t, PatcherError>> download_minimap_package(RunContext run, VerifiedDownload download,
                                                                         fs::path temp_path);

Task<core::Result<void, PatcherError>> sync_locales_module_with_options(RunContext run, fs::path assets,
                                                                        ModuleTarget locales, bool repair);

// The module's fingerprint: its sha256 trimmed, empty when absent.
std::string module_fingerprint(const ModuleTarget& module);

}  // namespace patcher
