// Shared pieces of the patcher tests: a scratch folder, a runtime to drive tasks, file helpers and
// builders for zip and tar.gz fixture archives (made here, byte by byte where a test needs a fault).
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "../core/unprivileged.hpp"
#include "runtime/runtime.hpp"

namespace patcher_test {

namespace fs = std::filesystem;

// Owns one scratch folder: the constructor makes it and the destructor deletes it with everything
// inside. Declare it before anything that still uses the folder, since locals are destroyed in
// reverse order.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X in place, so the pattern is a mutable string and holds the real
    // folder name afterwards.
    std::string pattern = (fs::temp_directory_path() / "talvex-patcher-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    // The error_code overload reports a failed removal instead of throwing, which a destructor
    // must not do.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Follows symlinks and gives 0 when stat fails. The mask drops the file type but keeps setuid,
// setgid and sticky, so a regular file's 0100644 comes back as 0644.
inline mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Lists every path below `root`, relative, sorted.
inline std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(entry.path(), root).string());
  // Directory iteration has no defined order; without the sort, comparisons with a fixed list
  // would depend on the file system.
  std::sort(out.begin(), out.end());
  return out;
}

// How many descriptors this process holds open.
inline std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

using test_support::run_in_child;
using test_support::run_unprivileged;

// One test-wide runtime; block_on drives a task from the test thread.
inline runtime::Runtime& test_runtime() {
  static runtime::Runtime rt(4, 16);
  return rt;
}
template <class T>
T run(runtime::Task<T> task) {
  return test_runtime().block_on(std::move(task));
}

struct ZipEntry {
  std::string name;
  std::string data;
  std::optional<std::uint8_t> host;        // ZIP_OPSYS_*; none keeps libzip's default
  // Setting either this or host makes make_zip write both: a missing host becomes ZIP_OPSYS_UNIX
  // and missing attributes become 0.
  std::optional<std::uint32_t> attributes;
  bool directory = false;
  bool stored = false;  // no compression, so the data bytes appear verbatim in the archive
};

// Adds the entries in list order. A file name given twice leaves one entry with the later data, so
// archive indices match list positions only while names are distinct.
inline void make_zip(const fs::path& path, const std::vector<ZipEntry>& entries) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open failed");
  for (const auto& e : entries) {
    zip_int64_t index = -1;
    if (e.directory) {
      index = zip_dir_add(archive, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The final 0 leaves the bytes owned by the caller. libzip reads them only in zip_close, so
      // `entries` must stay alive and unchanged until then.
      zip_source_t* source = zip_source_buffer(archive, e.data.data(), e.data.size(), 0);
      index = zip_file_add(archive, e.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      if (index >= 0 && e.stored) zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    if (index < 0) throw std::runtime_error(std::string("zip add failed: ") + zip_strerror(archive));
    if (e.host || e.attributes) {
      zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, e.host.value_or(ZIP_OPSYS_UNIX),
                                       e.attributes.value_or(0));
    }
  }
  // Compression and the writing of the file happen here, so errors from those steps surface only
  // at this call.
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
}

struct TarEntry {
  std::string path;
  std::string data;
  mode_t type = AE_IFREG;
  mode_t mode = 0644;
  // Read only when hardlink is set or type is AE_IFLNK.
  std::string link;  // symlink target or hard link source
  bool hardlink = false;
};

// An uncompressed tar stream.
inline std::string make_tar(const std::vector<TarEntry>& entries) {
  std::size_t room = 1 << 20;  // headers, padding and the end blocks, with plenty to spare
  // The memory writer cannot grow its buffer, so the size is settled up front: one entry of 100
  // bytes gives 1048576 + 100 + 2048 = 1050724.
  for (const auto& e : entries) room += e.data.size() + 2048;
  std::vector<char> buffer(room);
  std::size_t used = 0;
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.mode);
    // A hard link only names another path in the archive, so it gets no file type, size or data.
    if (e.hardlink) {
      archive_entry_set_hardlink(entry, e.link.c_str());
    } else {
      archive_entry_set_filetype(entry, e.type);
      if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
      // The size goes into the header, so it has to be set before archive_write_header and match
      // the data that follows.
      archive_entry_set_size(entry, e.type == AE_IFREG ? static_cast<la_int64_t>(e.data.size()) : 0);
    }
    archive_write_header(a, entry);
    if (!e.hardlink && e.type == AE_IFREG && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing writes the end-of-archive blocks and brings `used` up to date, so it must come before
  // the copy below.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

inline std::string gzip(const std::string& data) {
  z_stream z{};
  // Adding 16 to the window bits asks zlib for a gzip header and trailer instead of its own
  // wrapper.
  deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound covers the worst case, so the single deflate call with Z_FINISH has room to
  // complete; the string is then cut to total_out.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace patcher_test
