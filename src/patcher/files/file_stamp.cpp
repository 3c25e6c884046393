#include "patcher/files/file_stamp.hpp"

#include <cerrno>

#include "core/fs.hpp"

namespace patcher {

std::int64_t timespec_ns(const struct timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

FileStamp stamp_from(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_size), timespec_ns(st.st_mtim), timespec_ns(st.st_ctim),
          static_cast<std::uint64_t>(st.st_ino)};
}

core::Result<FileStamp, std::string> stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return core::fail(core::os_error_text(errno));
  return stamp_from(st);
}

}  // namespace patcher
