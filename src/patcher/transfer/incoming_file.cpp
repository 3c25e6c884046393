#include "patcher/transfer/incoming_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/fs.hpp"
#include "patcher/transfer/download.hpp"
#include "patcher/transfer/partial_file.hpp"

namespace patcher {

namespace fs = std::filesystem;
using core::fail;

IncomingFile::IncomingFile(fs::path destination, std::optional<core::UnnamedFile> unnamed, int fd)
    : destination_(std::move(destination)), unnamed_(std::move(unnamed)), fd_(fd) {
  temp_ = destination_;
  temp_ += kTempSuffix;
  named_ = !unnamed_;
}

IncomingFile::IncomingFile(IncomingFile&& other) noexcept
    : destination_(std::move(other.destination_)),
      temp_(std::move(other.temp_)),
      unnamed_(std::move(other.unnamed_)),
      fd_(std::exchange(other.fd_, -1)),
      named_(std::exchange(other.named_, false)) {
  other.unnamed_.reset();
}

IncomingFile::~IncomingFile() {
  (void)close_fd();
  if (named_) (void)core::remove_file(temp_);
}

core::Result<IncomingFile, PatcherError> IncomingFile::create(const fs::path& destination) {
  const fs::path parent = destination.parent_path();
  if (!parent.empty()) {
    if (auto made = core::create_dirs(parent, 0777); !made) return fail(PatcherError::io(made.error()));
  }
  if (auto unnamed = core::UnnamedFile::create(parent, 0666)) {
    if (!*unnamed) return fail(PatcherError::io(std::move(*unnamed).error()));
    const int fd = (*unnamed)->fd();
    return IncomingFile(destination, std::move(**unnamed), fd);
  }
  fs::path temp = destination;
  temp += kTempSuffix;
  if (auto removed = remove_whatever_is_at(temp); !removed) return fail(PatcherError::io(removed.error()));
  auto fd = open_regular_file(temp, O_WRONLY | O_CREAT | O_EXCL);
  if (!fd) return fail(PatcherError::io(std::move(fd).error()));
  return IncomingFile(destination, std::nullopt, *fd);
}

core::Result<void, PatcherError> IncomingFile::write(std::span<const std::string_view> pieces) {
  if (auto written = core::write_all(fd_, pieces); !written) return fail(PatcherError::io(written.error()));
  return {};
}

core::Status IncomingFile::close_fd() {
  const int fd = std::exchange(fd_, -1);
  if (fd < 0) return {};
  if (unnamed_) {
    core::Status closed = unnamed_->close();
    unnamed_.reset();
    return closed;
  }
  if (::close(fd) != 0) return fail(core::os_error_text(errno));
  return {};
}

core::Result<FileStamp, PatcherError> IncomingFile::commit() {
  // The stamp is taken from the file itself once it has its name (naming it changes its times).
  const auto stamp_and_close = [this]() -> core::Result<FileStamp, PatcherError> {
    struct stat st {};
    const bool stamped = ::fstat(fd_, &st) == 0;
    const int stat_error = errno;
    if (auto closed = close_fd(); !closed) return fail(PatcherError::io(closed.error()));
    if (!stamped) return fail(PatcherError::io(core::os_error_text(stat_error)));
    return stamp_from(st);
  };
  if (unnamed_) {
    // A free name takes the file with one link; a taken one through the temporary name.
    auto linked = unnamed_->link_as(destination_);
    if (linked) return stamp_and_close();
    if (linked.error() != EEXIST) return fail(PatcherError::io(core::os_error_text(linked.error())));
    if (auto removed = remove_whatever_is_at(temp_); !removed) return fail(PatcherError::io(removed.error()));
    if (auto named = unnamed_->link_as(temp_); !named) return fail(PatcherError::io(core::os_error_text(named.error())));
    named_ = true;
  }
  if (auto renamed = core::rename_path(temp_, destination_); !renamed) return fail(PatcherError::io(renamed.error()));
  named_ = false;
  return stamp_and_close();
}

}  // namespace patcher
