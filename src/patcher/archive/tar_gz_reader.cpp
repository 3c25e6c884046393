#include "patcher/archive/tar_gz_reader.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>

#include <cerrno>

#include "core/fs.hpp"
#include "patcher/files/safe_path.hpp"

namespace patcher {
namespace {

la_ssize_t gzip_read_callback(struct archive* archive, void* data, const void** buffer) {
  auto* source = static_cast<GzipInflater*>(data);
  auto chunk = source->next();
  if (!chunk) {
    archive_set_error(archive, -1 /* a miscellaneous error */, "%s", chunk.error().c_str());
    return -1;
  }
  *buffer = chunk->data();
  return static_cast<la_ssize_t>(chunk->size());
}

}  // namespace

TarGzReader::TarGzReader(int fd) : source_(fd), archive_(archive_read_new()) {}

TarGzReader::~TarGzReader() { archive_read_free(archive_); }

core::Result<std::unique_ptr<TarGzReader>, PatcherError> TarGzReader::open(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::fail(PatcherError::io(path.string() + ": " + core::os_error_text(errno)));
  std::unique_ptr<TarGzReader> reader(new TarGzReader(fd));
  struct archive* archive = reader->archive_;
  archive_read_support_format_tar(archive);
  archive_read_support_format_gnutar(archive);
  archive_read_support_filter_none(archive);
  if (archive_read_open(archive, &reader->source_, nullptr, gzip_read_callback, nullptr) != ARCHIVE_OK) {
    return core::fail(PatcherError::extraction(tar_error_text(archive)));
  }
  return reader;
}

std::optional<std::string> tar_entry_target(struct archive_entry* entry) {
  const char* raw_path = archive_entry_pathname(entry);
  auto relative = rebuild_relative_path(raw_path != nullptr ? raw_path : "");
  if (!relative || is_protected_user_config_entry(*relative)) return std::nullopt;
  if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr) return std::nullopt;
  return relative;
}

std::string tar_error_text(struct archive* archive) {
  const char* text = archive_error_string(archive);
  return text != nullptr ? text : "unreadable tar archive";
}

core::Result<void, PatcherError> TarGzReader::finish() {
  if (auto drained = source_.drain(); !drained) return core::fail(PatcherError::extraction(drained.error()));
  return {};
}

}  // namespace patcher
