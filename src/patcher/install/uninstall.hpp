// Removing an installation: exactly the files the launcher put into the folder (what its packages
// unpacked or its chunked installs wrote, the module files, the markers, the verify index, the
// content index, the staged chunks and the partial downloads), never a file of the player's, never
// through a symbolic link and never outside the folder. Folders go only when removing those files
// left them empty.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "patcher/manifest/models.hpp"

namespace patcher {

namespace fs = std::filesystem;

struct UninstallReport {
  std::uint64_t removed_files = 0;
  std::uint64_t removed_bytes = 0;
  // Everything else that was found and left: the player's files, links, other kinds of file.
  std::uint64_t kept_files = 0;
};

// The paths, relative to the installation folder and normalised, of the files the launcher owns
// there, read from the installation's records and catalogs. Partial downloads are told by name
// (is_partial_download_name) and not listed. Blocking.
std::set<std::string> launcher_owned_files(const fs::path& install_dir);
// A partial download, its resume record or a file being put together from chunks, wherever it lies.
bool is_partial_download_name(std::string_view file_name);
// A chunk a chunked install keeps between runs (relative to the installation folder).
bool is_staged_chunk_path(std::string_view relative);

// One of the launcher's files in an installation, as a walk that follows no link found it.
struct OwnedFile {
  std::string relative;  // normalised, "/"-separated
  std::uint64_t size = 0;
};
// The launcher's files in the folder (what an uninstall would remove), and how many others it
// would keep. Blocking.
core::Result<std::vector<OwnedFile>, PatcherError> list_launcher_files(const fs::path& install_dir,
                                                                       std::uint64_t* kept_files = nullptr);

// Removes the launcher's files from the folder and the folders they leave empty; with `dry_run`,
// only counts what it would remove and keep. A folder that does not exist is nothing to do. A file
// that cannot be removed ends the uninstall with an io_error once the rest has been done. Blocking.
core::Result<UninstallReport, PatcherError> uninstall_installation(const fs::path& install_dir, bool dry_run);

}  // namespace patcher
