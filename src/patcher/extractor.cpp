#include "patcher/extractor.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "patcher/blocking.hpp"
#include "patcher/download.hpp"
#include "patcher/paths.hpp"

namespace patcher {
namespace {

using core::fail;
using Outcome = core::Result<void, PatcherError>;

constexpr std::size_t kCopyBlock = 8192;
constexpr std::size_t kWriteBuffer = 256 * 1024;
constexpr std::size_t kArchiveReadBuffer = 32768;
constexpr std::size_t kInflateBuffer = 512 * 1024;

// The umask of this process, read without changing it (umask(2) can only be read by setting it,
// which would race with other threads creating files).
mode_t current_umask() {
  FILE* status = std::fopen("/proc/self/status", "re");
  mode_t mask = 022;
  if (status == nullptr) return mask;
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr) {
    unsigned value = 0;
    if (std::sscanf(line, "Umask: %o", &value) == 1) {
      mask = static_cast<mode_t>(value & 0777);
      break;
    }
  }
  std::fclose(status);
  return mask;
}

PatcherError io_error_at(const fs::path& path, const std::string& text) {
  return PatcherError::io(path.string() + ": " + text);
}

// A file being extracted: written under a fresh temporary name in the target's folder and renamed
// onto the target once complete, so an existing target (read-only, or a running executable) is
// replaced rather than truncated in place. Unless committed, the temporary file is removed.
class ReplacementFile {
 public:
  static core::Result<ReplacementFile, PatcherError> create(const fs::path& target) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0;; ++attempt) {
      fs::path temp = target;
      temp += "." + std::to_string(::getpid()) + "-" + std::to_string(counter++) + std::string(kTempSuffix);
      const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) return ReplacementFile(fd, std::move(temp), target);
      if (errno != EEXIST || attempt >= 100) return fail(io_error_at(target, core::os_error_text(errno)));
    }
  }
  ReplacementFile(ReplacementFile&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), temp_(std::move(other.temp_)), target_(std::move(other.target_)) {
    other.temp_.clear();
  }
  ~ReplacementFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }
  Outcome write_all(const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fd_, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(io_error_at(target_, core::os_error_text(errno)));
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return {};
  }
  // Gives the file its final permission bits and puts it in place of the target.
  Outcome commit(mode_t mode) {
    if (::fchmod(fd_, mode) != 0) return fail(io_error_at(target_, core::os_error_text(errno)));
    if (::close(std::exchange(fd_, -1)) != 0) return fail(io_error_at(target_, core::os_error_text(errno)));
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return fail(io_error_at(target_, core::os_error_text(errno)));
    temp_.clear();
    return {};
  }

 private:
  ReplacementFile(int fd, fs::path temp, fs::path target) : fd_(fd), temp_(std::move(temp)), target_(std::move(target)) {}
  int fd_;
  fs::path temp_;
  fs::path target_;
};

Outcome make_dirs(const fs::path& dir) {
  if (auto made = core::create_dirs(dir, 0777); !made) return fail(io_error_at(dir, made.error()));
  return {};
}

// Creates missing parent folders of entries; remembers the last parent it saw, since archives
// list the files of one folder together.
class ParentFolders {
 public:
  Outcome ensure(const fs::path& target) {
    const fs::path parent = target.parent_path();
    if (parent.empty() || parent == last_) return {};
    if (!core::path_exists(parent)) {
      if (auto made = make_dirs(parent); !made) return made;
    }
    last_ = parent;
    return {};
  }

 private:
  fs::path last_;
};

// What one extraction needs besides the entries: the folders made so far and the umask.
struct Extraction {
  ParentFolders parents;
  mode_t umask = current_umask();
};

// Fills a replacement for `target` from `read` (which answers bytes read, at most one block, 0 at
// the end, or an error) and puts it in place with the masked `archive_mode`. Reads are collected
// into larger writes.
template <class Read>
Outcome write_entry(Extraction& x, const fs::path& target, mode_t archive_mode, Read read) {
  if (auto parent = x.parents.ensure(target); !parent) return parent;
  auto file = ReplacementFile::create(target);
  if (!file) return fail(std::move(file).error());
  std::vector<char> buffer(kWriteBuffer);
  std::size_t filled = 0;
  for (;;) {
    core::Result<std::size_t, std::string> n = read(buffer.data() + filled, kCopyBlock);
    if (!n) return fail(io_error_at(target, std::move(n).error()));
    filled += *n;
    if (*n == 0 || filled + kCopyBlock > buffer.size()) {
      if (auto written = file->write_all(buffer.data(), filled); !written) return written;
      filled = 0;
    }
    if (*n == 0) break;
  }
  return file->commit(installed_file_mode(archive_mode, x.umask));
}

// ---- zip ----

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

Outcome extract_zip_entry(zip_t* archive, zip_uint64_t index, const fs::path& destination, Extraction& x) {
  std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(archive, index, 0));
  if (!entry) return fail(PatcherError::extraction(zip_strerror(archive)));
  const char* raw_name = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
  if (raw_name == nullptr) return fail(PatcherError::extraction(zip_strerror(archive)));
  const std::string name = raw_name;
  if (name.empty() || !is_safe_relative_name(name) || is_protected_user_config_entry(name)) return {};
  const fs::path target = destination / name;
  if (name.back() == '/' || name.back() == '\\') return make_dirs(target);

  zip_uint8_t host = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &host, &attributes) != 0) {
    host = ZIP_OPSYS_DOS;
    attributes = 0;
  }
  const mode_t mode = zip_entry_mode(host, attributes);
  zip_file_t* file = entry.get();
  return write_entry(x, target, mode, [file](char* buffer, std::size_t size) -> core::Result<std::size_t, std::string> {
    const zip_int64_t n = zip_fread(file, buffer, size);  // the CRC is checked when the entry ends
    if (n < 0) return fail(std::string(zip_file_strerror(file)));
    return static_cast<std::size_t>(n);
  });
}

// ---- tar over gzip ----

// Inflates a gzip file (members one after another, optionally followed by zero padding) with zlib,
// which checks each member's CRC-32 and length; libarchive reads the tar stream from it.
class GzipSource {
 public:
  explicit GzipSource(int fd) : fd_(fd), in_(kArchiveReadBuffer), out_(kInflateBuffer) {
    stream_.zalloc = Z_NULL;
    stream_.zfree = Z_NULL;
    stream_.opaque = Z_NULL;
    ok_ = inflateInit2(&stream_, 15 + 16) == Z_OK;
  }
  ~GzipSource() {
    if (ok_) inflateEnd(&stream_);
    ::close(fd_);
  }
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;

  // Up to one buffer of inflated bytes; an empty view at the end; an error text on failure.
  core::Result<std::string_view, std::string> next() {
    if (!ok_) return fail(std::string("gzip decoder could not be initialised"));
    while (!finished_) {
      if (stream_.avail_in == 0 && !eof_) {
        auto filled = fill();
        if (!filled) return fail(std::move(filled).error());
      }
      if (stream_.avail_in == 0 && eof_) {
        if (member_done_ && started_) {
          finished_ = true;
          break;
        }
        return fail(std::string("truncated gzip input"));
      }
      if (member_done_) {
        // Zero bytes after a member are padding (as written by tape and block devices) and run to
        // the end; any other byte starts a further member, whose header inflate checks.
        if (padding_ || *stream_.next_in == 0) {
          if (auto padded = skip_padding(); !padded) return fail(std::move(padded).error());
          continue;
        }
        inflateReset(&stream_);
        member_done_ = false;
      }
      started_ = true;
      stream_.next_out = reinterpret_cast<Bytef*>(out_.data());
      stream_.avail_out = static_cast<uInt>(out_.size());
      const int rc = inflate(&stream_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        member_done_ = true;
      } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && stream_.avail_in == 0)) {
        return fail(std::string(stream_.msg != nullptr ? stream_.msg : "gzip decoding failed"));
      }
      const std::size_t produced = out_.size() - stream_.avail_out;
      if (produced > 0) return std::string_view(out_.data(), produced);
    }
    return std::string_view();
  }

  // Reads and checks whatever the tar reader left unread, to the end of the last member.
  core::Status drain() {
    for (;;) {
      auto chunk = next();
      if (!chunk) return fail(std::move(chunk).error());
      if (chunk->empty()) return {};
    }
  }

 private:
  // Consumes zero bytes of the input buffer; anything else after padding is an error.
  core::Status skip_padding() {
    padding_ = true;
    while (stream_.avail_in > 0) {
      if (*stream_.next_in != 0) return fail(std::string("unexpected data after gzip padding"));
      ++stream_.next_in;
      --stream_.avail_in;
    }
    return {};
  }

  core::Status fill() {
    for (;;) {
      const ssize_t n = ::read(fd_, in_.data(), in_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(core::os_error_text(errno));
      }
      if (n == 0) eof_ = true;
      stream_.next_in = reinterpret_cast<Bytef*>(in_.data());
      stream_.avail_in = static_cast<uInt>(n);
      return {};
    }
  }

  int fd_;
  z_stream stream_{};
  bool ok_ = false;
  bool eof_ = false;
  bool started_ = false;
  bool member_done_ = false;
  bool padding_ = false;
  bool finished_ = false;
  std::vector<char> in_;
  std::vector<char> out_;
};

la_ssize_t gzip_read_callback(struct archive* archive, void* data, const void** buffer) {
  auto* source = static_cast<GzipSource*>(data);
  auto chunk = source->next();
  if (!chunk) {
    archive_set_error(archive, -1 /* a miscellaneous error */, "%s", chunk.error().c_str());
    return -1;
  }
  *buffer = chunk->data();
  return static_cast<la_ssize_t>(chunk->size());
}

struct ArchiveCloser {
  void operator()(struct archive* archive) const { archive_read_free(archive); }
};

std::string archive_error_text(struct archive* archive) {
  const char* text = archive_error_string(archive);
  return text != nullptr ? text : "unreadable tar archive";
}

Outcome extract_tar_entry(struct archive* archive, struct archive_entry* entry, const fs::path& destination,
                          Extraction& x) {
  const char* raw_path = archive_entry_pathname(entry);
  auto relative = rebuild_relative_path(raw_path != nullptr ? raw_path : "");
  if (!relative || is_protected_user_config_entry(*relative)) return {};
  const fs::path target = destination / *relative;
  if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr) return {};
  const mode_t type = archive_entry_filetype(entry);
  if (type == AE_IFDIR) return make_dirs(target);
  if (type != AE_IFREG) return {};
  return write_entry(x, target, archive_entry_perm(entry),
                     [archive](char* buffer, std::size_t size) -> core::Result<std::size_t, std::string> {
                       const la_ssize_t n = archive_read_data(archive, buffer, size);
                       if (n < 0) return fail(archive_error_text(archive));
                       return static_cast<std::size_t>(n);
                     });
}

}  // namespace

mode_t installed_file_mode(mode_t archive_mode, mode_t umask) { return (archive_mode & 0777 & ~umask) | 0600; }

mode_t zip_entry_mode(std::uint8_t host_system, std::uint32_t external_attributes) {
  constexpr std::uint32_t kDosReadOnly = 0x01;
  constexpr std::uint32_t kDosDirectory = 0x10;
  if (external_attributes == 0) return 0755;
  if (host_system == ZIP_OPSYS_UNIX) return static_cast<mode_t>(external_attributes >> 16);
  if (host_system == ZIP_OPSYS_DOS) {
    const bool read_only = (external_attributes & kDosReadOnly) != 0;
    if ((external_attributes & kDosDirectory) != 0) return read_only ? 0555 : 0775;
    return read_only ? 0444 : 0664;
  }
  return 0755;
}

Outcome extract_zip(const fs::path& archive_path, const fs::path& destination) {
  const int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(io_error_at(archive_path, core::os_error_text(errno)));
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(zip_fdopen(fd, 0, &code));
  if (!archive) {
    ::close(fd);
    return fail(PatcherError::extraction(zip_error_text(code)));
  }
  if (auto made = make_dirs(destination); !made) return made;
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  Extraction x;
  for (zip_int64_t i = 0; i < count; ++i) {
    if (auto done = extract_zip_entry(archive.get(), static_cast<zip_uint64_t>(i), destination, x); !done) {
      return done;
    }
  }
  return {};
}

Outcome extract_tar_gz(const fs::path& archive_path, const fs::path& destination) {
  const int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(io_error_at(archive_path, core::os_error_text(errno)));
  GzipSource source(fd);
  if (auto made = make_dirs(destination); !made) return made;

  std::unique_ptr<struct archive, ArchiveCloser> archive(archive_read_new());
  archive_read_support_format_tar(archive.get());
  archive_read_support_format_gnutar(archive.get());
  archive_read_support_filter_none(archive.get());
  if (archive_read_open(archive.get(), &source, nullptr, gzip_read_callback, nullptr) != ARCHIVE_OK) {
    return fail(PatcherError::extraction(archive_error_text(archive.get())));
  }
  Extraction x;
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(archive.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return fail(PatcherError::extraction(archive_error_text(archive.get())));
    if (auto done = extract_tar_entry(archive.get(), entry, destination, x); !done) return done;
  }
  // The tar reader stops at the end-of-archive blocks; the gzip trailer (CRC-32) comes after them.
  if (auto drained = source.drain(); !drained) return fail(PatcherError::extraction(drained.error()));

  const fs::path client = client_binary_path(destination);
  if (core::path_exists(client)) (void)core::set_permissions(client, 0755);
  return {};
}

runtime::Task<Outcome> extract_zip_blocking(runtime::Runtime& rt, fs::path archive, fs::path destination) {
  auto work = [archive, destination] { return extract_zip(archive, destination); };
  co_return co_await offload(rt, std::move(work));
}

runtime::Task<Outcome> extract_tar_gz_blocking(runtime::Runtime& rt, fs::path archive, fs::path destination) {
  auto work = [archive, destination] { return extract_tar_gz(archive, destination); };
  co_return co_await offload(rt, std::move(work));
}

}  // namespace patcher
