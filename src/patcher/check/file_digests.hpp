// SHA-256 digests of files already hashed in this process, so that each file is hashed once: the
// check that decides whether an update is due (also the one the interface makes at start-up) and
// the sprite step that follows reuse them. A remembered digest counts only while every stat field
// of the file (size, modification and change time, inode) is unchanged. The verify index keeps the
// same knowledge across runs.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "patcher/check/verify_index.hpp"

namespace patcher {

class FileDigests {
 public:
  // The digest remembered for `path` while its stamp is `stamp`. Safe to call from several threads.
  std::optional<std::string> known(const std::string& path, const FileStamp& stamp) const;
  void remember(const std::string& path, const FileStamp& stamp, const std::string& sha256);
  // Nothing remembered yet: a check may skip asking.
  bool empty() const;

 private:
  struct Known {
    FileStamp stamp;
    std::string sha256;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Known> known_;
};

// The digests this process remembers, shared by every check and update run.
FileDigests& process_file_digests();

}  // namespace patcher
