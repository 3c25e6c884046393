// What an installation's packages put into it. The package itself is deleted once unpacked, so
// each extraction leaves a record of the files it wrote, relative to the installation folder,
// which an uninstall reads to remove exactly those. A record only grows: a file an earlier release
// unpacked stays the launcher's until it is removed.
//
// Text format: the line "talvex-installed-files 1", then one normalised relative path per line.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "patcher/manifest/models.hpp"
#include "runtime/runtime.hpp"

namespace patcher {

namespace fs = std::filesystem;

inline constexpr std::string_view kPackageFilesRecord = ".package_files";
inline constexpr std::string_view kMinimapFilesRecord = ".minimap_files";

// The paths in the record `name` of the installation; none when it is missing or damaged.
std::vector<std::string> read_installed_files(const fs::path& install_dir, std::string_view name);

// Adds `prefix` + each of `relative` to the record (kept sorted, each path once), atomically.
// Paths with a line break are left out. Blocking.
core::Result<void, PatcherError> add_installed_files(const fs::path& install_dir, std::string_view name,
                                                     std::string_view prefix, const std::vector<std::string>& relative);
// The same on the blocking pool; nothing to add is no work.
runtime::Task<core::Result<void, PatcherError>> record_installed_files_async(runtime::Runtime& rt, fs::path install_dir,
                                                                       std::string_view name, std::string prefix,
                                                                       const std::vector<std::string>& relative);

}  // namespace patcher
