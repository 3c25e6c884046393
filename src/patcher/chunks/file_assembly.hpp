// Puts the files of a content index together from chunks the installation holds (old files and
// staged chunks): each one written beside its target, its SHA-256 checked, synced and renamed into
// place. Chunks of an old file that later files still need are kept in the staging folder before
// that file is replaced.
#pragma once

#include <functional>

#include "core/result.hpp"
#include "patcher/chunks/installation_scan.hpp"
#include "patcher/manifest/models.hpp"

namespace patcher::chunks {

struct Assembly {
  fs::path install_dir;
  fs::path staging;
  const ContentIndex* index = nullptr;
  // Called once, just before the first file is replaced: the installation stops being the old
  // release from then on.
  std::function<core::Result<void, PatcherError>()> before_first_replace;
  std::function<void(std::size_t, std::size_t)> progress;  // (files written, files to write)
};

// Blocking. Every chunk of every work file must be in scan.sources or scan.staged.
core::Result<void, PatcherError> assemble_files_blocking(const Assembly& assembly, InstallationScan& scan);

// Creates the folders from install_dir down to the parent of `relative`, refusing to pass through
// a symbolic link or a file.
core::Result<void, PatcherError> make_parent_folders(const fs::path& install_dir, std::string_view relative);

}  // namespace patcher::chunks
