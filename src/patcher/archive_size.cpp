/*
 * Measures archives and folders without unpacking anything: a zip's stated entry sizes are set
 * against the files already on disk, a gzip's length comes from its last eight bytes, and a
 * folder's files are added up. The three public functions do not depend on each other and share
 * only small helpers. A zip that cannot be read is an error, while a gzip that cannot be judged
 * gives no value.
 */
#include "patcher/archive_size.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "core/fs.hpp"
#include "patcher/safe_path.hpp"
#include "patcher/zip_handle.hpp"

namespace patcher {
namespace {

// Gives 0 for a path without metadata and for anything but a file, so callers can add or subtract
// the result without checking first.
std::uint64_t existing_file_size(const fs::path& path) {
  const auto meta = core::metadata(path);
  return meta && meta->is_file ? meta->size : 0;
}

// Reads exactly `size` bytes at `offset`.
bool read_at(int fd, off_t offset, unsigned char* out, std::size_t size) {
  // pread may return fewer bytes than asked, so the loop advances until all have arrived. End of
  // file (0) counts as failure, which keeps a half-filled buffer from being used.
  while (size > 0) {
    const ssize_t n = ::pread(fd, out, size, offset);
    if (n <= 0) return false;
    out += n;
    offset += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Shifting byte by byte makes the result independent of the host's byte order: 01 02 00 00 gives
// 513.
std::uint32_t little_endian32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

core::Result<std::uint64_t, PatcherError> zip_extraction_growth(const fs::path& archive, const fs::path& destination) {
  auto opened = open_zip_readonly(archive);
  if (!opened) return core::fail(PatcherError::extraction(std::move(opened).error()));
  const ZipHandle zip = std::move(opened).value();
  std::uint64_t growth = 0;
  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS, &st) != 0) {
      return core::fail(PatcherError::extraction(zip_strerror(zip.get())));
    }
    if ((st.valid & ZIP_STAT_NAME) == 0 || (st.valid & ZIP_STAT_SIZE) == 0) continue;
    const std::string name = st.name;
    // Only what the extraction writes: no folders, nothing outside, never the user's config.
    if (name.empty() || name.back() == '/' || name.back() == '\\' || !is_safe_relative_name(name) ||
        is_protected_user_config_entry(name)) {
      continue;
    }
    const std::uint64_t replaced = existing_file_size(destination / name);
    // The comparison keeps the unsigned subtraction from wrapping: 100 bytes over an existing 40
    // add 60, and over an existing 150 add nothing.
    if (st.size > replaced) growth += st.size - replaced;
  }
  return growth;
}

std::uint64_t package_bytes_in(const fs::path& dir, const std::vector<std::string>& skipped) {
  std::uint64_t total = 0;
  std::error_code ec;
  // The error-code overloads keep a missing `dir` from throwing: the loop does not run and the
  // total is 0.
  for (fs::directory_iterator top(dir, ec), end; !ec && top != end; top.increment(ec)) {
    const std::string name = top->path().filename().string();
    if (name.starts_with('.') || std::find(skipped.begin(), skipped.end(), name) != skipped.end()) continue;
    if (!top->is_directory(ec)) {
      total += existing_file_size(top->path());
      continue;
    }
    for (fs::recursive_directory_iterator it(top->path(), ec), stop; !ec && it != stop; it.increment(ec)) {
      total += existing_file_size(it->path());
    }
  }
  return total;
}

std::optional<std::uint64_t> gzip_uncompressed_size(const fs::path& archive) {
  constexpr std::uint64_t kShortestMember = 20;  // 10-byte header, an empty block, 8-byte trailer
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::array<unsigned char, 2> magic{};
  std::array<unsigned char, 8> trailer{};
  // The size test must come before the reads, because a file shorter than the trailer would give a
  // negative offset.
  const bool read = ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= kShortestMember &&
                    read_at(fd, 0, magic.data(), magic.size()) &&
                    read_at(fd, st.st_size - static_cast<off_t>(trailer.size()), trailer.data(), trailer.size());
  ::close(fd);
  if (!read || magic[0] != 0x1f || magic[1] != 0x8b) return std::nullopt;
  const std::uint32_t crc = little_endian32(trailer.data());
  const std::uint32_t isize = little_endian32(trailer.data() + 4);
  if (crc == 0 && isize == 0) return std::nullopt;  // zero padding (an empty member has CRC 0 too)
  return isize;
}

}  // namespace patcher
