// What stat reports about a file that changes whenever its bytes may have changed: the verify
// index trusts a recorded digest only while a file's stamp stays the same.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/result.hpp"

namespace patcher {

struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileStamp&) const = default;
};

std::int64_t timespec_ns(const struct timespec& t);
FileStamp stamp_from(const struct stat& st);
// The stamp of the file at `path` (links followed); the operating system's text on failure.
core::Result<FileStamp, std::string> stamp_of(const std::filesystem::path& path);

}  // namespace patcher
