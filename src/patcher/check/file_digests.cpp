#include "patcher/check/file_digests.hpp"

namespace patcher {

std::optional<std::string> FileDigests::known(const std::string& path, const FileStamp& stamp) const {
  std::lock_guard lock(mutex_);
  auto it = known_.find(path);
  if (it == known_.end() || !(it->second.stamp == stamp)) return std::nullopt;
  return it->second.sha256;
}

void FileDigests::remember(const std::string& path, const FileStamp& stamp, const std::string& sha256) {
  std::lock_guard lock(mutex_);
  known_.insert_or_assign(path, Known{stamp, sha256});
}

bool FileDigests::empty() const {
  std::lock_guard lock(mutex_);
  return known_.empty();
}

FileDigests& process_file_digests() {
  static FileDigests digests;
  return digests;
}

}  // namespace patcher
