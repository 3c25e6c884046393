#include "patcher/install/uninstall.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "core/fs.hpp"
#include "patcher/check/verify_index.hpp"
#include "patcher/files/layout.hpp"
#include "patcher/files/safe_path.hpp"
#include "patcher/install/installed_files.hpp"
#include "patcher/transfer/download.hpp"

namespace patcher {
namespace {

using core::fail;

constexpr std::size_t kMaxInstalledCatalogBytes = 256u << 20;
// Deeper than any installation goes; a deeper tree is left as it is.
constexpr int kMaxDepth = 64;

void add_sprite_files(const fs::path& install_dir, std::set<std::string>& owned) {
  const fs::path catalog = assets_dir(install_dir) / kSpriteCatalogFile;
  auto text = core::read_file(catalog, kMaxInstalledCatalogBytes);
  if (!text) return;
  auto entries = parse_catalog(*text);
  if (!entries) return;
  const std::string assets = assets_dir(fs::path()).generic_string() + "/";
  for (const CatalogFileEntry& entry : *entries) {
    if (entry.type != "sprite" || !is_safe_relative_name(entry.file)) continue;
    const std::string name = normalized_relative_name(entry.file);
    if (!name.empty()) owned.insert(assets + name);
  }
}

struct UninstallWalk {
  const std::set<std::string>& owned;
  bool dry_run;
  UninstallReport report;
  std::optional<PatcherError> failure;
  std::vector<OwnedFile>* listed = nullptr;  // every owned file found, when asked for
};

struct CleanedFolder {
  bool empty = true;    // nothing is left in it
  bool touched = false;  // something in it, or below it, was removed
};

std::vector<std::string> names_in(int dir_fd) {
  std::vector<std::string> names;
  const int listing = ::dup(dir_fd);
  if (listing < 0) return names;
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    ::close(listing);
    return names;
  }
  ::rewinddir(dir);
  while (const struct dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// Cleans the open folder `dir_fd`, whose path relative to the installation is `prefix`.
CleanedFolder clean_folder(int dir_fd, const std::string& prefix, UninstallWalk& walk, int depth) {
  CleanedFolder outcome;
  for (const std::string& name : names_in(dir_fd)) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      outcome.empty = false;
      continue;
    }
    const std::string relative = prefix + name;
    if (S_ISDIR(st.st_mode)) {
      const int child = depth < kMaxDepth
                            ? ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                            : -1;
      if (child < 0) {
        outcome.empty = false;
        continue;
      }
      const CleanedFolder inner = clean_folder(child, relative + "/", walk, depth + 1);
      ::close(child);
      outcome.touched |= inner.touched;
      if (inner.empty && inner.touched && (walk.dry_run || ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0)) {
        continue;
      }
      outcome.empty = false;
      continue;
    }
    const bool owned = S_ISREG(st.st_mode) && (walk.owned.contains(relative) || is_partial_download_name(name) ||
                                               is_staged_chunk_path(relative));
    if (!owned) {
      ++walk.report.kept_files;
      outcome.empty = false;
      continue;
    }
    if (!walk.dry_run && ::unlinkat(dir_fd, name.c_str(), 0) != 0) {
      if (!walk.failure) walk.failure = PatcherError::io(relative + ": " + core::os_error_text(errno));
      outcome.empty = false;
      continue;
    }
    ++walk.report.removed_files;
    walk.report.removed_bytes += static_cast<std::uint64_t>(st.st_size);
    if (walk.listed != nullptr) walk.listed->push_back({relative, static_cast<std::uint64_t>(st.st_size)});
    outcome.touched = true;
  }
  return outcome;
}

}  // namespace

bool is_partial_download_name(std::string_view file_name) {
  return file_name.ends_with(kTempSuffix) || file_name.ends_with(std::string(kTempSuffix) + ".resume") ||
         file_name.ends_with(kAssemblySuffix);
}

bool is_staged_chunk_path(std::string_view relative) {
  return relative.starts_with(kChunkStagingDir) && relative.substr(kChunkStagingDir.size()).starts_with('/');
}

std::set<std::string> launcher_owned_files(const fs::path& install_dir) {
  std::set<std::string> owned;
  for (std::string_view name :
       {kReleaseMarker, kInstallationRecord, kVerifyIndexFile, kPackageFilesRecord, kMinimapFilesRecord,
        kInstalledContentIndex}) {
    owned.emplace(name);
  }
  const fs::path assets = assets_dir(fs::path());
  const fs::path minimap = minimap_dir(assets);
  const fs::path locales = locales_dir(assets);
  for (const fs::path& file : {assets / kAppearancesFile, assets / kSpriteCatalogFile, assets / kSpritesMarker,
                               minimap / kMinimapCatalogFile, minimap / kMinimapMarker, locales / kLocalesMarker}) {
    owned.insert(file.generic_string());
  }
  for (std::string_view locale : kLocaleFiles) owned.insert((locales / locale).generic_string());
  for (std::string_view record : {kPackageFilesRecord, kMinimapFilesRecord}) {
    for (std::string& path : read_installed_files(install_dir, record)) {
      if (is_safe_relative_name(path)) owned.insert(normalized_relative_name(path));
    }
  }
  add_sprite_files(install_dir, owned);
  return owned;
}

namespace {

core::Result<UninstallReport, PatcherError> walk_installation(const fs::path& install_dir, bool dry_run,
                                                              std::vector<OwnedFile>* listed) {
  const int root = ::open(install_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root < 0) {
    if (errno == ENOENT) return UninstallReport{};
    return fail(PatcherError::io(install_dir.string() + ": " + core::os_error_text(errno)));
  }
  const std::set<std::string> owned = launcher_owned_files(install_dir);
  UninstallWalk walk{owned, dry_run, {}, std::nullopt, listed};
  const CleanedFolder outcome = clean_folder(root, "", walk, 0);
  ::close(root);
  if (!dry_run && outcome.empty && outcome.touched) (void)::rmdir(install_dir.c_str());
  if (walk.failure) return fail(std::move(*walk.failure));
  return walk.report;
}

}  // namespace

core::Result<UninstallReport, PatcherError> uninstall_installation(const fs::path& install_dir, bool dry_run) {
  return walk_installation(install_dir, dry_run, nullptr);
}

core::Result<std::vector<OwnedFile>, PatcherError> list_launcher_files(const fs::path& install_dir,
                                                                       std::uint64_t* kept_files) {
  std::vector<OwnedFile> files;
  auto report = walk_installation(install_dir, true, &files);
  if (!report) return fail(std::move(report).error());
  if (kept_files != nullptr) *kept_files = report->kept_files;
  return files;
}

}  // namespace patcher
