/*
 * Replaces a file by preparing the new content under a temporary name and renaming it into place.
 * The order matters: links are resolved first so the temporary file lands in the real target's
 * folder, the mode is set before any content is written, and the data is flushed and closed before
 * the rename. A failure up to and including the rename leaves the old content in place.
 */
#include "client_config/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "core/crypto.hpp"
#include "core/fs.hpp"
#include "core/utf8.hpp"

namespace client_config {
namespace {

namespace fs = std::filesystem;

// The file a path finally names: symbolic links are followed (up to the system's usual depth).
fs::path resolve_links(fs::path path) {
  // The bound ends a cycle of links; after 40 steps the path reached so far is used as it is.
  for (int depth = 0; depth < 40; ++depth) {
    auto meta = core::symlink_metadata(path);
    if (!meta || !meta->is_symlink) return path;
    std::error_code ec;
    fs::path target = fs::read_symlink(path, ec);
    if (ec) return path;
    // A relative link counts from the folder holding it: "/a/link" pointing to "b/file" gives
    // "/a/b/file".
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return path;
}

std::string random_part() {
  // Without the random source a counter still names distinct files; O_EXCL catches the rest.
  static std::atomic<std::uint64_t> fallback{0};
  auto bytes = core::random_bytes(8);
  if (!bytes) return "n" + std::to_string(fallback.fetch_add(1));
  return core::hex_lower(bytes->data(), bytes->size());
}

// Creates the temporary file; a name already taken (by chance or by someone else) gets a new one.
int create_temporary(const fs::path& target, fs::path& temporary) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    temporary = target.parent_path() / temporary_file_name(target, random_part());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    // Only a taken name is worth another try. Other errors return at once, with errno left for the
    // caller to report.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

// For "client.toml", process 41 and the random part "ab" the name is "client.41.ab.tmp".
std::string temporary_file_name(const fs::path& path, std::string_view random) {
  std::string stem = path.stem().string();
  if (stem.empty() || !core::is_valid_utf8(stem)) stem = "client";
  return stem + "." + std::to_string(::getpid()) + "." + std::string(random) + ".tmp";
}

core::Status write_bytes_atomic_sync(const fs::path& path, std::string_view bytes) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    if (auto created = core::create_dirs(parent, 0777); !created) return created;
  }
  const fs::path target = resolve_links(path);
  struct stat existing {};
  // Only a regular file passes its mode on; otherwise the new file keeps 0666 less the umask.
  const bool keep_mode = ::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);

  fs::path temporary;
  const int fd = create_temporary(target, temporary);
  if (fd < 0) return core::fail(core::os_error_text(errno));
  // The error number comes in by value because close and remove_file may change errno.
  auto failed = [&](int err) {
    ::close(fd);
    (void)core::remove_file(temporary);
    return core::fail(core::os_error_text(err));
  };
  // The umask may have narrowed the mode given to open, so the bits are set explicitly; 07777
  // masks out the file type.
  if (keep_mode && ::fchmod(fd, existing.st_mode & 07777) != 0) return failed(errno);
  if (auto written = core::write_all(fd, bytes); !written) {
    ::close(fd);
    (void)core::remove_file(temporary);
    return written;
  }
  // Without this flush, a crash after the rename could leave the target's name on content that
  // never reached the disk.
  if (::fsync(fd) != 0) return failed(errno);
  // close can still report a write error. The descriptor is not closed a second time, so `failed`
  // is not used here.
  if (::close(fd) != 0) {
    const int err = errno;
    (void)core::remove_file(temporary);
    return core::fail(core::os_error_text(err));
  }
  if (auto renamed = core::rename_path(temporary, target); !renamed) {
    (void)core::remove_file(temporary);
    return renamed;
  }
  (void)core::sync_dir(target.parent_path().empty() ? fs::path(".") : target.parent_path());
  // The new content is already in place, so a failed folder flush does not turn the write into an
  // error.
  return {};
}

}  // namespace client_config
