// Installing, updating or repairing the game package's files through the release's content index:
// only the chunks the installation does not hold are fetched. Any problem with the index or the
// chunk store sends the run back to the package, which is always there too.
#pragma once

#include <optional>
#include <string>

#include "core/result.hpp"
#include "patcher/modules/modules.hpp"

namespace patcher::chunks {

// Installed: no value. The index cannot be used: why, and the caller installs from the package.
// An error (the disk, the space) ends the run.
using ChunkedOutcome = core::Result<std::optional<std::string>, PatcherError>;

Task<ChunkedOutcome> install_from_content_index(RunContext run, fs::path install_dir, ReleaseTarget release);

// After a package install: the chunks a failed attempt fetched are of no more use, and the index an
// earlier chunked install left no longer says which files the installation holds.
Task<void> forget_chunked_install_async(runtime::Runtime& rt, fs::path install_dir);

// The record a run sends when it installs from the package although the release has an index.
PatchProgress content_index_fallback_progress(const std::string& reason);

}  // namespace patcher::chunks
