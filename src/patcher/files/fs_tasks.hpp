// Small file-system steps of an update run, each handed to the blocking pool.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.hpp"
#include "patcher/files/disk_space.hpp"
#include "patcher/manifest/models.hpp"
#include "runtime/runtime.hpp"

namespace patcher {

namespace fs = std::filesystem;

// The path's metadata can be read (links followed; a folder counts). A failed worker: false.
runtime::Task<bool> path_exists_async(runtime::Runtime& rt, fs::path path);
// Creates the folder and its missing ancestors; failure is Io.
runtime::Task<core::Result<void, PatcherError>> create_dirs_async(runtime::Runtime& rt, fs::path dir);
// Removes a file, ignoring the outcome.
runtime::Task<void> remove_file_quietly_async(runtime::Runtime& rt, fs::path path);

// ensure_free_space on the blocking pool: refuses a step that cannot fit, before it writes.
runtime::Task<core::Result<void, PatcherError>> ensure_free_space_async(runtime::Runtime& rt, fs::path folder,
                                                                        std::uint64_t needed_bytes,
                                                                        FreeSpaceProbe probe);

}  // namespace patcher
