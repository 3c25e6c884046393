#include "core/unnamed_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/fs.hpp"

namespace core {
namespace fs = std::filesystem;

namespace {

// Linking a descriptor itself (AT_EMPTY_PATH) needs privilege on older kernels; its /proc link
// works wherever /proc is mounted. Without either an unnamed file could never get a name.
// The calling thread's own table is named: /proc/self names the main thread's, which another
// thread need not share.
constexpr const char* kOwnDescriptors = "/proc/thread-self/fd/";

bool can_name_unnamed_files() {
  static const bool can = ::access(kOwnDescriptors, X_OK) == 0 || ::geteuid() == 0;
  return can;
}

}  // namespace

std::optional<Result<UnnamedFile, std::string>> UnnamedFile::create(const fs::path& folder, mode_t mode) {
#ifdef O_TMPFILE
  if (!can_name_unnamed_files()) return std::nullopt;
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd >= 0) return Result<UnnamedFile, std::string>(UnnamedFile(fd));
  if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return std::nullopt;  // no support here
  return Result<UnnamedFile, std::string>(fail(os_error_text(errno)));
#else
  (void)folder;
  (void)mode;
  return std::nullopt;
#endif
}

UnnamedFile::UnnamedFile(UnnamedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UnnamedFile::~UnnamedFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void, int> UnnamedFile::link_as(const fs::path& name) const {
  if (::linkat(fd_, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return {};
  if (errno != EPERM && errno != EINVAL && errno != ENOENT) return fail(errno);
  const std::string self = kOwnDescriptors + std::to_string(fd_);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
  return fail(errno);
}

Status UnnamedFile::close() {
  if (::close(std::exchange(fd_, -1)) != 0) return fail(os_error_text(errno));
  return {};
}

}  // namespace core
