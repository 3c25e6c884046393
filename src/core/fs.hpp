// File-system helpers returning errors as values with the operating system's text.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/time.hpp"

namespace core {

namespace fs = std::filesystem;

// True when the path exists, following symbolic links (a dangling link does not exist).
bool path_exists(const fs::path& path);
bool is_dir(const fs::path& path);

struct FileMetadata {
  std::uint64_t size = 0;
  SystemTime modified{};
  mode_t mode = 0;  // permission and type bits as stat reports them
  bool is_file = false;
  bool is_directory = false;
  bool is_symlink = false;  // only set by symlink_metadata
};
Result<FileMetadata, std::string> metadata(const fs::path& path);          // follows links
Result<FileMetadata, std::string> symlink_metadata(const fs::path& path);  // does not follow

struct DirEntry {
  fs::path path;
  std::string name;
  FileMetadata meta;  // of the entry itself (links not followed)
};
// Lists a folder (not recursive), in no particular order.
Result<std::vector<DirEntry>, std::string> list_dir(const fs::path& dir);

// Creates the folder and its missing parents; new folders get `mode` (subject to the umask).
Status create_dirs(const fs::path& dir, mode_t mode = 0755);
Status set_permissions(const fs::path& path, mode_t mode);
Status rename_path(const fs::path& from, const fs::path& to);  // atomic within one file system
Status remove_file(const fs::path& path);                     // missing file is success
Status remove_all(const fs::path& path);
// Removes whatever lies at `path`: a file, a link (not what it names), a FIFO, or a folder with all
// it holds; a plain file takes one unlink. Nothing there is success.
Status remove_whatever_is_at(const fs::path& path);

// A file longer than `max_bytes` fails with "File too large" once that many bytes are read. Only a
// regular file is read (a folder: "Is a directory"; a FIFO, socket or device: "Invalid argument"),
// and opening it never waits.
Result<std::string, std::string> read_file(const fs::path& path, std::size_t max_bytes = SIZE_MAX - 1);

// A regular file's bytes mapped read-only: no copy, and the pages come straight from the page
// cache, where a read would first have to fault in fresh memory for them. Meant for the files this
// program replaces by rename only, never rewrites in place: a mapping keeps the bytes of the file
// it mapped, while a file cut short under a mapping would make reads of the lost pages fault.
class MappedFile {
 public:
  // Another kind of file is not mapped (nor opened for reading: a FIFO would block); one larger
  // than `max_bytes` is an error.
  static Result<MappedFile, std::string> open(const fs::path& path, std::size_t max_bytes);

  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};
// At most the last `max_bytes` bytes of the file (the whole file when it is smaller).
Result<std::string, std::string> read_file_tail(const fs::path& path, std::size_t max_bytes);
// Flushes a folder's entries (a rename into it, say) to stable storage.
Status sync_dir(const fs::path& dir);
// Writes the whole file (truncating), then closes it; mode applies when the file is created.
Status write_file(const fs::path& path, std::string_view data, mode_t mode = 0644);
// The same with the content given in pieces, written one after the other.
Status write_file(const fs::path& path, std::span<const std::string_view> pieces, mode_t mode = 0644);
// Writes all of `data` to an open descriptor, through short writes and interruptions; the
// operating system's text on failure.
Status write_all(int fd, std::string_view data);
Status write_all(int fd, std::span<const std::string_view> pieces);

// The operating system's text for errno `err`, e.g. "No such file or directory".
std::string os_error_text(int err);
// Same text as formatted by std::error_code / std::filesystem errors.
std::string describe(const std::error_code& ec);

}  // namespace core
