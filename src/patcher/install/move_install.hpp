// Moving an installation to another folder: the files the launcher owns there (what an uninstall
// would remove) go, the player's own files stay. On one file system each file is renamed; across
// file systems each is copied, its copy read back and checked against the digest of what was read,
// and only when every file has arrived are the originals deleted. Any failure puts back what was
// moved or deletes what was copied, so the source is left as it was.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "patcher/files/disk_space.hpp"
#include "patcher/manifest/models.hpp"

namespace patcher {

namespace fs = std::filesystem;

struct MoveProgress {
  std::string status;  // "moving" (renames), "copying", "verifying"
  std::uint64_t done_files = 0, total_files = 0;
  std::uint64_t done_bytes = 0, total_bytes = 0;
  std::string current_file;
};

struct MoveOptions {
  fs::path source;
  fs::path target;
  FreeSpaceProbe free_space = statvfs_free_bytes;
  std::function<void(const MoveProgress&)> progress;  // called from the moving thread
};

struct MoveReport {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  bool renamed = false;  // one file system: nothing was copied
};

// Why a move cannot start, before anything is touched: the target is not an empty folder (or lies
// inside the source, or the other way round), or its file system lacks the room (an
// insufficient_disk_space error). None when it may start. Blocking.
std::optional<std::string> move_refusal(const MoveOptions& options);

// The move itself (after move_refusal). Blocking.
core::Result<MoveReport, PatcherError> move_installation(const MoveOptions& options);

}  // namespace patcher
