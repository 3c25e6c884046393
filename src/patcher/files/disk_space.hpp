// Whether the file system of an installation has room for what a step is about to write. The
// probe that asks the file system is a parameter, so tests can stand in for a nearly full disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "core/result.hpp"
#include "patcher/manifest/models.hpp"

namespace patcher {

namespace fs = std::filesystem;

// Free bytes on the file system holding `folder`, as an unprivileged writer may use them.
using FreeSpaceProbe = std::function<core::Result<std::uint64_t, std::string>(const fs::path& folder)>;

// statvfs: available blocks times the fragment size.
core::Result<std::uint64_t, std::string> statvfs_free_bytes(const fs::path& folder);

// Room kept free beyond the bytes still to download, for the markers, the index and the file
// system's own bookkeeping: 64 MB, in the decimal unit the interface shows sizes in.
inline constexpr std::uint64_t kDownloadSpaceMargin = 64'000'000;

// The folder itself or, for an installation not created yet, its nearest existing ancestor.
fs::path nearest_existing_folder(const fs::path& folder);

// Fails with insufficient_disk_space (naming `folder`) when the probe reports fewer than
// `needed_bytes` free on the folder's file system. A probe that cannot answer lets the step go on:
// the write itself then reports a full disk.
core::Result<void, PatcherError> ensure_free_space(const fs::path& folder, std::uint64_t needed_bytes,
                                                   const FreeSpaceProbe& probe = statvfs_free_bytes);

}  // namespace patcher
