#include "core/fs.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace core {
namespace {

FileMetadata from_stat(const struct stat& st) {
  FileMetadata meta;
  meta.size = static_cast<std::uint64_t>(st.st_size);
  meta.modified = SystemTime(std::chrono::duration_cast<SystemTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // Holds the file type bits as well as the permissions, exactly as `stat` gives them.
  meta.mode = st.st_mode;
  meta.is_file = S_ISREG(st.st_mode);
  meta.is_directory = S_ISDIR(st.st_mode);
  // Can be true only for data from `lstat`, because `stat` follows the link.
  meta.is_symlink = S_ISLNK(st.st_mode);
  return meta;
}

}  // namespace

std::string os_error_text(int err) { return std::strerror(err); }
std::string describe(const std::error_code& ec) { return ec.message(); }

// Follows links, so a dangling link counts as missing. Other `stat` failures, such as a directory
// that may not be searched, also give false.
bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_dir(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<FileMetadata, std::string> metadata(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(os_error_text(errno));
  return from_stat(st);
}

// Describes a link itself, where `metadata` describes its target.
Result<FileMetadata, std::string> symlink_metadata(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(os_error_text(errno));
  return from_stat(st);
}

Result<std::vector<DirEntry>, std::string> list_dir(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(describe(ec));
  std::vector<DirEntry> entries;
  // A failed `increment` sets the iterator to the end and leaves the loop, so the check after the
  // loop is what reports it.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(describe(ec));
    const fs::path& p = it->path();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;  // vanished while listing
    entries.push_back({p, p.filename().string(), from_stat(st)});
  }
  if (ec) return fail(describe(ec));
  return entries;
}

// Creates missing parents first by recursion: for `a/b/c` with only `a` present, it makes `a/b`
// and then `a/b/c`. The process umask still reduces `mode`, and directories that already exist
// keep their permissions.
Status create_dirs(const fs::path& dir, mode_t mode) {
  if (dir.empty() || is_dir(dir)) return {};
  const fs::path parent = dir.parent_path();
  // The root is its own parent, so this comparison keeps the recursion from going round forever.
  if (!parent.empty() && parent != dir) {
    auto parent_status = create_dirs(parent, mode);
    if (!parent_status) return parent_status;
  }
  // Another process may create the directory after the check above, so EEXIST is accepted. The
  // next check then rejects a plain file that has the same name.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return fail(os_error_text(errno));
  if (!is_dir(dir)) return fail(os_error_text(ENOTDIR));
  return {};
}

Status set_permissions(const fs::path& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return fail(os_error_text(errno));
  return {};
}

Status rename_path(const fs::path& from, const fs::path& to) {
  // An existing file at `to` is replaced in one step. The call fails when the two paths are on
  // different file systems.
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(os_error_text(errno));
  return {};
}

Status remove_file(const fs::path& path) {
  // A file that is already gone counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(os_error_text(errno));
  return {};
}

Status remove_all(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return fail(describe(ec));
  return {};
}

Status remove_whatever_is_at(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return fail(os_error_text(errno));
  return core::remove_all(path);  // a folder; its links are removed, not followed
}

namespace {

// Reads the open file to its end, sized by fstat so that a file that keeps its size takes one
// read; more than `max_bytes` bytes is an error.
Result<std::string, std::string> read_to_end(int fd, std::size_t size_hint, std::size_t max_bytes) {
  // With a 10-byte file and a limit of 100 the buffer is 11 bytes, so the free byte lets the next
  // read return 0 and prove the end. With a limit of 4 it is 5 bytes, and filling it shows that
  // the file is too large.
  std::string out(std::min(size_hint, max_bytes) + 1, '\0');  // one byte more shows the end
  std::size_t filled = 0;
  for (;;) {
    if (filled == out.size()) {
      if (out.size() > max_bytes) return fail(os_error_text(EFBIG));
      out.resize(std::min(out.size() * 2, max_bytes + 1));
    }
    const ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n < 0) {
      // A signal interrupted the call before any data arrived, so the read is simply repeated.
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  out.resize(filled);
  return out;
}

}  // namespace

Result<std::string, std::string> read_file(const fs::path& path, std::size_t max_bytes) {
  // Non-blocking, so that a FIFO put where a file was expected is not waited on: only a regular
  // file is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(os_error_text(errno));
  struct stat st {};
  int err = ::fstat(fd, &st) != 0 ? errno : 0;
  if (err == 0 && !S_ISREG(st.st_mode)) err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  if (err != 0) {
    ::close(fd);
    return fail(os_error_text(err));
  }
  auto text = read_to_end(fd, static_cast<std::size_t>(st.st_size), max_bytes);
  ::close(fd);
  return text;
}

Result<MappedFile, std::string> MappedFile::open(const fs::path& path, std::size_t max_bytes) {
  // O_NONBLOCK keeps the open from hanging on a named pipe without a writer; the type check below
  // then refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(os_error_text(errno));
  struct stat st {};
  // Errors are collected here rather than returned at once, so one `close` serves all outcomes.
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  } else if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    err = EFBIG;
  }
  MappedFile file;
  // `mmap` refuses a length of zero, so an empty file succeeds with a null pointer and size 0.
  if (err == 0 && st.st_size > 0) {
    const auto size = static_cast<std::size_t>(st.st_size);
    // The mapping stays valid after the descriptor is closed and lasts until the `MappedFile` is
    // destroyed or assigned over. MAP_POPULATE reads the pages in ahead of use.
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (data == MAP_FAILED) {
      err = errno;
    } else {
      file.data_ = data;
      file.size_ = size;
    }
  }
  ::close(fd);
  if (err != 0) return fail(os_error_text(err));
  return file;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  // Without this test a self-assignment would unmap the very data it is meant to keep.
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

Result<std::string, std::string> read_file_tail(const fs::path& path, std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  struct stat st {};
  // The seek only saves reading: for a 100-byte file and a limit of 30 it starts at byte 70. Its
  // result can be ignored because the loop trims the text to the limit anyway.
  if (max_bytes != SIZE_MAX && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    (void)::lseek(fd, st.st_size - static_cast<off_t>(max_bytes), SEEK_SET);
  }
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(os_error_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // A file that grows while it is read (or one that cannot seek) still yields only its tail.
    if (out.size() > max_bytes) out.erase(0, out.size() - max_bytes);
  }
  ::close(fd);
  return out;
}

// Flushes the directory's entries, which syncing a file inside it does not guarantee; use it when
// a creation or rename has to survive a power loss.
Status sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  const bool synced = ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  if (!synced) return fail(os_error_text(err));
  return {};
}

Status write_file(const fs::path& path, std::string_view data, mode_t mode) {
  return write_file(path, std::span<const std::string_view>(&data, 1), mode);
}

Status write_file(const fs::path& path, std::span<const std::string_view> pieces, mode_t mode) {
  // An existing file is emptied here, before the new bytes arrive, and keeps its permissions;
  // `mode` applies only when the file is created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(os_error_text(errno));
  if (auto written = write_all(fd, pieces); !written) {
    ::close(fd);
    return written;
  }
  // Some file systems report a failed write only at `close`, so its result counts as part of the
  // write.
  if (::close(fd) != 0) return fail(os_error_text(errno));
  return {};
}

// Pieces are written in order, and the first failure stops the rest.
Status write_all(int fd, std::span<const std::string_view> pieces) {
  for (const std::string_view piece : pieces) {
    if (auto written = write_all(fd, piece); !written) return written;
  }
  return {};
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    // `write` may accept fewer bytes than offered: if it takes 4 of 10, the loop goes on with the
    // remaining 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace core
