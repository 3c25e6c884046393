// A file of the installation filled piece by piece and put in place of its destination only once
// complete (see core::ReplacingFile): made without a name in the destination's folder where the
// file system allows that (a crash then leaves nothing), else under the destination's name +
// ".tmp.download", which the next write of the same destination replaces. A link at the
// destination is replaced, never followed out of the installation. Dropped when never committed.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "core/replace_file.hpp"
#include "core/result.hpp"
#include "patcher/files/file_stamp.hpp"
#include "patcher/manifest/models.hpp"

namespace patcher {

// How the files of an installation are replaced. They are not flushed one by one: a run writes
// thousands, and flushes the whole file system once before it writes the marker that says they
// are complete.
core::ReplaceOptions installation_file_options();

class IncomingFile {
 public:
  // Creates the destination's missing folders first.
  static core::Result<IncomingFile, PatcherError> create(const std::filesystem::path& destination);

  core::Result<void, PatcherError> write(std::span<const std::string_view> pieces);
  core::Result<void, PatcherError> write(std::string_view bytes) { return write(std::span(&bytes, 1)); }
  // Puts the file at the destination (replacing what was there) and answers its stamp as it is
  // there; the file is closed either way.
  core::Result<FileStamp, PatcherError> commit();

 private:
  explicit IncomingFile(core::ReplacingFile file) : file_(std::move(file)) {}
  core::ReplacingFile file_;
};

}  // namespace patcher
