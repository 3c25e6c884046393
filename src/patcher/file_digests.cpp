#include "patcher/file_digests.hpp"

#include "core/crypto.hpp"

namespace patcher {

core::Result<std::string, std::string> FileDigests::digest(const std::filesystem::path& path,
                                                           const core::FileMetadata& meta) {
  const std::string key = path.string();
  {
    std::lock_guard lock(mutex_);
    if (auto it = known_.find(key); it != known_.end() && it->second.size == meta.size &&
                                    it->second.modified == meta.modified) {
      return std::string(it->second.hex.data(), it->second.hex.size());
    }
  }
  auto computed = core::sha256_file_hex(path);
  if (!computed) return computed;
  if (computed->size() == 64) {
    Known known{meta.size, meta.modified, {}};
    std::copy(computed->begin(), computed->end(), known.hex.begin());
    std::lock_guard lock(mutex_);
    known_.insert_or_assign(key, known);
  }
  return computed;
}

FileDigests& process_file_digests() {
  static FileDigests digests;
  return digests;
}

}  // namespace patcher
