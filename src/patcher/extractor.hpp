// Unpacks the game and minimap packages: zip archives and gzip-compressed tar archives. Entries
// that would land outside the destination are skipped, the user's "client.toml" is never written,
// and no links are created. Each file is written under a temporary name in its folder and renamed
// onto its target, so existing files are replaced, never rewritten in place. The plain functions
// block; the *_blocking variants run them on the runtime's blocking pool.
#pragma once

#include <filesystem>

#include "core/result.hpp"
#include "patcher/models.hpp"
#include "patcher/safe_path.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace patcher {

namespace fs = std::filesystem;

// A fired `cancel` lets the files being written finish and starts no further entry; the result is
// then update_cancelled.
core::Result<void, PatcherError> extract_zip(const fs::path& archive, const fs::path& destination,
                                             const runtime::CancellationToken* cancel = nullptr);
core::Result<void, PatcherError> extract_tar_gz(const fs::path& archive, const fs::path& destination,
                                                const runtime::CancellationToken* cancel = nullptr);

runtime::Task<core::Result<void, PatcherError>> extract_zip_blocking(
    runtime::Runtime& rt, fs::path archive, fs::path destination,
    std::optional<runtime::CancellationToken> cancel = std::nullopt);
runtime::Task<core::Result<void, PatcherError>> extract_tar_gz_blocking(
    runtime::Runtime& rt, fs::path archive, fs::path destination,
    std::optional<runtime::CancellationToken> cancel = std::nullopt);

// The permission bits an extracted file gets: the archive's permission bits without setuid, setgid
// or sticky and without what the umask removes, plus owner read and write.
mode_t installed_file_mode(mode_t archive_mode, mode_t umask);

// The permission bits a zip entry gets from its host system and external attributes.
mode_t zip_entry_mode(std::uint8_t host_system, std::uint32_t external_attributes);

}  // namespace patcher
