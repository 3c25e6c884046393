// A file filled piece by piece and put in place of its destination only once complete: made
// without a name in the destination's folder where the file system allows that (a crash then
// leaves nothing), else under the destination's name + ".tmp.download", which the next write of
// the same destination replaces. Dropped when it is never committed.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "core/result.hpp"
#include "core/unnamed_file.hpp"
#include "patcher/files/file_stamp.hpp"
#include "patcher/manifest/models.hpp"

namespace patcher {

class IncomingFile {
 public:
  // Creates the destination's missing folders first.
  static core::Result<IncomingFile, PatcherError> create(const std::filesystem::path& destination);
  IncomingFile(IncomingFile&& other) noexcept;
  IncomingFile& operator=(IncomingFile&&) = delete;
  IncomingFile(const IncomingFile&) = delete;
  ~IncomingFile();

  core::Result<void, PatcherError> write(std::span<const std::string_view> pieces);
  core::Result<void, PatcherError> write(std::string_view bytes) { return write(std::span(&bytes, 1)); }
  // Puts the file at the destination (replacing what was there) and answers its stamp as it is
  // there; the file is closed either way.
  core::Result<FileStamp, PatcherError> commit();

 private:
  IncomingFile(std::filesystem::path destination, std::optional<core::UnnamedFile> unnamed, int fd);
  core::Status close_fd();

  std::filesystem::path destination_;
  std::filesystem::path temp_;              // destination + ".tmp.download"
  std::optional<core::UnnamedFile> unnamed_;  // owns the descriptor when set
  int fd_ = -1;
  bool named_ = false;  // the temporary name exists and is ours to remove
};

}  // namespace patcher
