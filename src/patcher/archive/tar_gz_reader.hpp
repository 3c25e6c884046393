// A tar archive read through the gzip inflater, which checks every member's CRC-32 and length
// (the tar reader does not): the one way the patcher reads a tar.gz, to unpack it and to measure
// what unpacking it writes.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "patcher/archive/gzip_inflater.hpp"
#include "patcher/manifest/models.hpp"

struct archive;
struct archive_entry;

namespace patcher {

namespace fs = std::filesystem;

// The tar reader's last error, or a general text when it gave none.
std::string tar_error_text(struct archive* archive);

// Where an entry lands below the destination when it is unpacked: a safe relative path that is
// not the user's own configuration, and no link. None: the entry is skipped.
std::optional<std::string> tar_entry_target(struct archive_entry* entry);

class TarGzReader {
 public:
  // Fails with io_error when the file cannot be opened, extraction_error when it is no tar.
  static core::Result<std::unique_ptr<TarGzReader>, PatcherError> open(const fs::path& path);
  ~TarGzReader();
  TarGzReader(const TarGzReader&) = delete;
  TarGzReader& operator=(const TarGzReader&) = delete;

  struct archive* get() const { return archive_; }
  // The tar reader stops at the end-of-archive blocks: reads and checks what follows them, the
  // gzip trailer with its CRC-32 included.
  core::Result<void, PatcherError> finish();

 private:
  explicit TarGzReader(int fd);

  GzipInflater source_;  // the tar reader's callback reads from it: its address never changes
  struct archive* archive_ = nullptr;
};

}  // namespace patcher
