// Unpacks the game and minimap packages: zip archives and gzip-compressed tar archives. Entries
// that would land outside the destination are skipped, the user's "client.toml" is never written,
// and no links are created. Each file is written under a temporary name in its folder and renamed
// onto its target, so existing files are replaced, never rewritten in place. The plain functions
// block; the *_blocking variants run them on the runtime's blocking pool.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "patcher/files/safe_path.hpp"
#include "patcher/manifest/models.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace patcher {

namespace fs = std::filesystem;

// What an extraction's caller may add; both must outlive the extraction.
struct ExtractControl {
  // Once fired, the files being written finish and no further entry starts; the result is then
  // update_cancelled.
  const runtime::CancellationToken* cancel = nullptr;
  // Receives the path, relative to the destination and normalised, of every file the extraction
  // began to write (also when it then fails), in no particular order.
  std::vector<std::string>* written = nullptr;
};

core::Result<void, PatcherError> extract_zip(const fs::path& archive, const fs::path& destination,
                                             ExtractControl control = {});
core::Result<void, PatcherError> extract_tar_gz(const fs::path& archive, const fs::path& destination,
                                                ExtractControl control = {});

runtime::Task<core::Result<void, PatcherError>> extract_zip_async(runtime::Runtime& rt, fs::path archive,
                                                                     fs::path destination, ExtractControl control = {});
runtime::Task<core::Result<void, PatcherError>> extract_tar_gz_async(runtime::Runtime& rt, fs::path archive,
                                                                        fs::path destination,
                                                                        ExtractControl control = {});

// The permission bits an extracted file gets: the archive's permission bits without setuid, setgid
// or sticky and without what the umask removes, plus owner read and write.
mode_t installed_file_mode(mode_t archive_mode, mode_t umask);

// The permission bits a zip entry gets from its host system and external attributes.
mode_t zip_entry_mode(std::uint8_t host_system, std::uint32_t external_attributes);

}  // namespace patcher
