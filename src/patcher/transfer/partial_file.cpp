#include "patcher/transfer/partial_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/fs.hpp"

namespace patcher {

core::Result<int, std::string> open_regular_file(const std::filesystem::path& path, int flags, mode_t mode) {
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return core::fail(core::os_error_text(errno));
  struct stat st {};
  std::optional<std::string> refused;
  if (::fstat(fd, &st) != 0) {
    refused = core::os_error_text(errno);
  } else if (!S_ISREG(st.st_mode)) {
    refused = "not a regular file";
  }
  if (!refused) return fd;
  ::close(fd);
  return core::fail(std::move(*refused));
}

std::optional<std::uint64_t> regular_file_size(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

core::Status remove_whatever_is_at(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return core::fail(core::os_error_text(errno));
  return core::remove_all(path);  // a folder; its links are removed, not followed
}

}  // namespace patcher
