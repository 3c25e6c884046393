// Files of the index that the installation does not hold at all (a fresh install, a file new in
// this release): each one is written in place, beside its target, as its chunks arrive, so every
// byte is written once. A killed run's partly written file is kept; the chunks in it that still
// check out are not fetched again.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "patcher/chunks/installation_scan.hpp"
#include "patcher/models.hpp"
#include "runtime/runtime.hpp"

namespace patcher::chunks {

struct FreshFile {
  std::size_t index_at = 0;       // position in the index
  std::vector<bool> in_place;     // per chunk: already right in the file being written
  std::vector<std::uint64_t> offsets;  // per chunk
};

// Opens (or creates, at its full size) each file's assembly file and checks what a killed run left
// in it. Blocking.
core::Result<std::vector<FreshFile>, PatcherError> prepare_fresh_files(const fs::path& install_dir,
                                                                       const ContentIndex& index,
                                                                       const std::vector<std::size_t>& fresh);

// Writes one chunk's bytes at `offset` of a fresh file's assembly file. Thread-safe.
core::Result<void, PatcherError> write_fresh_chunk(const fs::path& install_dir, const IndexedFile& file,
                                                   std::uint64_t offset, std::span<const std::uint8_t> bytes);

// Fills the chunks the installation already held, then checks each file's SHA-256, sets its mode,
// syncs it and renames it into place, on up to `threads` workers. `before_first_rename` runs once,
// before any file is put in place.
runtime::Task<core::Result<void, PatcherError>> finish_fresh_files_async(
    runtime::Runtime& rt, const fs::path& install_dir, const fs::path& staging, const ContentIndex& index,
    const InstallationScan& scan, const std::vector<FreshFile>& files, std::size_t threads,
    std::function<core::Result<void, PatcherError>()> before_first_rename);

fs::path assembly_path(const fs::path& install_dir, const IndexedFile& file);

}  // namespace patcher::chunks
