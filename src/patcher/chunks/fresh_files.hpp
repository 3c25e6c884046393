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
#include "patcher/manifest/models.hpp"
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

// The fresh files of one run and what finishing them needs.
struct FreshFiles {
  fs::path install_dir;
  fs::path staging;
  const ContentIndex* index = nullptr;
  const InstallationScan* scan = nullptr;
  std::vector<FreshFile> files;
  // Runs before each file is put in place; must be thread-safe (and cheap after its first call).
  std::function<core::Result<void, PatcherError>()> before_rename;
};

// Fills the chunks of file `i` the installation already held, checks its SHA-256, sets its mode and
// renames it into place. Thread-safe for different files.
core::Result<void, PatcherError> finish_fresh_file(const FreshFiles& fresh, std::size_t i);

// finish_fresh_file for every file not `finished` yet, on up to `threads` workers.
runtime::Task<core::Result<void, PatcherError>> finish_fresh_files_async(runtime::Runtime& rt, const FreshFiles& fresh,
                                                                         const std::vector<std::uint8_t>& finished,
                                                                         std::size_t threads);

fs::path assembly_path(const fs::path& install_dir, const IndexedFile& file);

}  // namespace patcher::chunks
