#include "patcher/files/disk_space.hpp"

#include <sys/statvfs.h>

#include <cerrno>

#include "core/fs.hpp"

namespace patcher {

core::Result<std::uint64_t, std::string> statvfs_free_bytes(const fs::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return core::fail(core::os_error_text(errno));
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

fs::path nearest_existing_folder(const fs::path& folder) {
  fs::path at = folder;
  while (!core::is_dir(at)) {
    if (!at.has_parent_path() || at.parent_path() == at) return at.is_relative() ? fs::path(".") : at;
    at = at.parent_path();
  }
  return at;
}

core::Result<void, PatcherError> ensure_free_space(const fs::path& folder, std::uint64_t needed_bytes,
                                                   const FreeSpaceProbe& probe) {
  auto free_bytes = probe(nearest_existing_folder(folder));
  if (!free_bytes || *free_bytes >= needed_bytes) return {};
  return core::fail(PatcherError::insufficient_disk_space(folder.string(), needed_bytes, *free_bytes));
}

}  // namespace patcher
