// SHA-256 digests of files already hashed, so that each file is hashed once: the check that decides
// whether an update is due (also the one the interface makes at start-up) and the sprite step that
// follows reuse them. A remembered digest counts only while the file's size and modification time
// are unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/fs.hpp"
#include "core/result.hpp"

namespace patcher {

class FileDigests {
 public:
  // Lower-case hex SHA-256 of the file whose metadata is `meta`; open and read failures are the
  // operating system's text. Safe to call from several threads.
  core::Result<std::string, std::string> digest(const std::filesystem::path& path, const core::FileMetadata& meta);

 private:
  struct Known {
    std::uint64_t size = 0;
    core::SystemTime modified{};
    std::array<char, 64> hex{};
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Known> known_;
};

// The digests this process remembers, shared by every check and update run.
FileDigests& process_file_digests();

}  // namespace patcher
