#include "patcher/archive/extractor.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/fs.hpp"
#include "patcher/archive/tar_gz_reader.hpp"
#include "patcher/archive/write_pool.hpp"
#include "patcher/archive/zip_entry_reader.hpp"
#include "patcher/archive/zip_handle.hpp"
#include "patcher/archive/zip_parallel.hpp"
#include "patcher/files/blocking.hpp"
#include "patcher/files/paths.hpp"
#include "patcher/transfer/incoming_file.hpp"

namespace patcher {
namespace {

using core::fail;
using Outcome = core::Result<void, PatcherError>;

constexpr std::size_t kCopyBlock = 64 * 1024;
constexpr unsigned kZipWorkers = 4;
constexpr std::size_t kWriteBuffer = 256 * 1024;

// The umask of this process, read without changing it (umask(2) can only be read by setting it,
// which would race with other threads creating files).
mode_t current_umask() {
  FILE* status = std::fopen("/proc/self/status", "re");
  mode_t mask = 022;
  if (status == nullptr) return mask;
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr) {
    unsigned value = 0;
    if (std::sscanf(line, "Umask: %o", &value) == 1) {
      mask = static_cast<mode_t>(value & 0777);
      break;
    }
  }
  std::fclose(status);
  return mask;
}

PatcherError io_error_at(const fs::path& path, const std::string& text) {
  return PatcherError::io(path.string() + ": " + text);
}

// How a replacement for one installed file is made: with the mode the entry asks for; its
// folders are made by the extraction, in archive order.
core::ReplaceOptions replacement_options(mode_t mode, mode_t umask) {
  core::ReplaceOptions options = installation_file_options();
  options.create_parents = false;
  options.mode = mode;
  options.umask = umask;
  return options;
}

Outcome put_in_place(core::ReplacingFile& file, const fs::path& target) {
  if (auto committed = file.commit(); !committed) return fail(io_error_at(target, committed.error()));
  return {};
}

Outcome make_dirs(const fs::path& dir) {
  if (auto made = core::create_dirs(dir, 0777); !made) return fail(io_error_at(dir, made.error()));
  return {};
}

// Creates missing parent folders of entries; remembers the last parent it saw, since archives
// list the files of one folder together.
class ParentFolders {
 public:
  // The target's folder is known to be there: seen before, or found a folder now. Once a folder,
  // it stays one: no entry replaces a folder.
  bool present(const fs::path& target) const {
    const fs::path parent = target.parent_path();
    return parent.empty() || parent == last_ || core::is_dir(parent);
  }
  Outcome ensure(const fs::path& target) {
    const fs::path parent = target.parent_path();
    if (parent.empty() || parent == last_) return {};
    if (!core::path_exists(parent)) {
      if (auto made = make_dirs(parent); !made) return made;
    }
    last_ = parent;
    return {};
  }

 private:
  fs::path last_;
};

// What one extraction needs besides the entries: the folders made so far and the umask.
struct Extraction {
  ParentFolders parents;
  mode_t umask = current_umask();
  std::vector<std::string> written;  // relative names of the files begun, when the caller asked
  bool record_written = false;
};

using OpenedFile = core::Result<std::optional<core::ReplacingFile>, PatcherError>;

// A replacement for `target` beside it, its folder made first when missing.
OpenedFile open_beside(Extraction& x, const fs::path& target, mode_t mode) {
  if (auto parent = x.parents.ensure(target); !parent) return fail(std::move(parent).error());
  auto file = core::ReplacingFile::create(target, replacement_options(mode, x.umask));
  if (!file) return fail(io_error_at(target, file.error()));
  return std::optional<core::ReplacingFile>(std::move(file).value());
}

// How an entry's changes are ordered against the other entries': `open` makes the replacement
// to fill (none: an earlier entry failed, change nothing), `commit` puts it in place. Entries of
// a zip go in any order: their names are unique.
struct AnyOrder {
  OpenedFile open(Extraction& x, const fs::path& target, mode_t mode) const { return open_beside(x, target, mode); }
  Outcome commit(const fs::path& target, core::ReplacingFile file) const { return put_in_place(file, target); }
};

// Those of a tar archive go in its order, as a sequential extraction would make them: the file
// is handed to the writers' pool (in `*commit_out`), whose committing thread makes its folder
// and puts it in place in turn (keeping `committed`, its own record of folders). A name the
// archive had before waits for its turn: the later entry must win, and a named replacement has
// one temporary name per target.
struct ArchiveOrder {
  WritePool& pool;
  std::size_t sequence;
  const fs::path& destination;
  ParentFolders& committed;
  bool seen_before = false;
  WritePool::Commit* commit_out = nullptr;

  bool turn() const { return pool.await_turn(sequence); }
  OpenedFile open(Extraction& x, const fs::path& target, mode_t mode) const {
    if (seen_before) {
      if (!turn()) return std::optional<core::ReplacingFile>();
      return open_beside(x, target, mode);
    }
    if (!x.parents.present(target)) {
      // An earlier entry may still be about to make the folder (usually a folder entry just
      // before), or to take its name for a file: it is made only when the file is put in place.
      // Meanwhile the file is written without a name in the nearest folder above that is there.
      if (auto early = core::ReplacingFile::create_unnamed_in(nearest_folder_above(target), target,
                                                              replacement_options(mode, x.umask))) {
        return early;
      }
      if (!turn()) return std::optional<core::ReplacingFile>();  // a named one goes beside its target
    }
    return open_beside(x, target, mode);
  }
  Outcome commit(const fs::path& target, core::ReplacingFile file) const {
    auto written = std::make_shared<core::ReplacingFile>(std::move(file));
    *commit_out = [written, &folders = committed, target] {
      if (auto parent = folders.ensure(target); !parent) return parent;
      return put_in_place(*written, target);
    };
    return {};
  }

 private:
  // The nearest folder above the target's that is there: the destination at the latest.
  fs::path nearest_folder_above(const fs::path& target) const {
    fs::path folder = target.parent_path();
    while (folder != destination && folder != folder.parent_path()) {
      folder = folder.parent_path();
      if (core::is_dir(folder)) return folder;
    }
    return destination;
  }
};

// Fills a replacement for `target` from `read` (which answers bytes read, at most one block, 0 at
// the end, or an error) and puts it in place with the masked `archive_mode`, both in its `order`.
// Reads are collected into larger writes.
template <class Read, class Order>
Outcome write_entry(Extraction& x, const fs::path& target, mode_t archive_mode, Read read, const Order& order) {
  auto file = order.open(x, target, installed_file_mode(archive_mode, x.umask));
  if (!file) return fail(std::move(file).error());
  if (!*file) return {};
  // One buffer per thread, reused across entries and never cleared: most entries are small.
  thread_local std::unique_ptr<char[]> block(new char[kWriteBuffer]);
  std::span<char> buffer(block.get(), kWriteBuffer);
  std::size_t filled = 0;
  for (;;) {
    core::Result<std::size_t, std::string> n = read(buffer.data() + filled, kCopyBlock);
    if (!n) return fail(io_error_at(target, std::move(n).error()));
    filled += *n;
    if (*n == 0 || filled + kCopyBlock > buffer.size()) {
      if (auto written = (*file)->write(std::string_view(buffer.data(), filled)); !written) {
        return fail(io_error_at(target, written.error()));
      }
      filled = 0;
    }
    if (*n == 0) break;
  }
  return order.commit(target, std::move(**file));
}

// ---- zip ----

Outcome extract_zip_entry(zip_t* archive, zip_uint64_t index, const fs::path& destination, Extraction& x) {
  auto entry = ZipEntryReader::open(archive, index);
  if (!entry) return fail(PatcherError::extraction(std::move(entry).error()));
  const char* raw_name = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
  if (raw_name == nullptr) return fail(PatcherError::extraction(zip_strerror(archive)));
  const std::string name = raw_name;
  if (name.empty() || !is_safe_relative_name(name) || is_protected_user_config_entry(name)) return {};
  const fs::path target = destination / name;
  if (name.back() == '/' || name.back() == '\\') return make_dirs(target);

  zip_uint8_t host = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &host, &attributes) != 0) {
    host = ZIP_OPSYS_DOS;
    attributes = 0;
  }
  const mode_t mode = zip_entry_mode(host, attributes);
  ZipEntryReader* reader = entry->get();
  if (x.record_written) x.written.push_back(normalized_relative_name(name));
  auto read = [reader](char* buffer, std::size_t size) {
    return reader->read(buffer, size);  // the CRC and the size are checked when the entry ends
  };
  return write_entry(x, target, mode, read, AnyOrder{});
}

// ---- tar over gzip ----

// Reads what is left of the current entry's data; an error text when the stream fails.
core::Result<std::size_t, std::string> read_tar_data(struct archive* archive, char* buffer, std::size_t size) {
  const la_ssize_t n = archive_read_data(archive, buffer, size);
  if (n < 0) return fail(tar_error_text(archive));
  return static_cast<std::size_t>(n);
}

// An entry's data of the announced size, read whole; an error text when the stream fails or
// carries another amount.
core::Result<std::string, std::string> read_whole_tar_entry(struct archive* archive, std::size_t size) {
  std::string bytes(size, '\0');
  std::size_t filled = 0;
  for (;;) {
    char spare = 0;
    char* at = filled < size ? bytes.data() + filled : &spare;
    auto n = read_tar_data(archive, at, filled < size ? size - filled : 1);
    if (!n) return fail(std::move(n).error());
    if (*n == 0) break;
    if (filled >= size) return fail(std::string("tar entry is longer than its header says"));
    filled += *n;
  }
  if (filled != size) return fail(std::string("tar entry is shorter than its header says"));
  return bytes;
}

// Entries up to this size are read whole and written by the writer threads; larger ones are
// streamed to disk by the reading thread.
constexpr std::size_t kPooledEntryLimit = 4 << 20;
constexpr std::size_t kQueuedEntryBytes = 32 << 20;
constexpr std::size_t kTarWriters = 6;

// Extracts the tar stream's entries: the reading thread inflates and parses, the writers write.
// Each entry changes the installation in archive order (its folders, then its file), so the
// first entry that fails is the one a sequential extraction would have met, and nothing after it
// is written; a large entry is streamed once everything before it is written.
Outcome extract_tar_entries(struct archive* archive, const fs::path& destination, const ExtractControl& control) {
  const runtime::CancellationToken* cancel = control.cancel;
  ParentFolders committed;  // the committing thread's own: it outlives the pool
  WritePool writers(kTarWriters, kQueuedEntryBytes);
  const mode_t umask = current_umask();
  std::vector<Extraction> by_writer(writers.threads());
  for (Extraction& x : by_writer) x.umask = umask;
  Extraction own;
  own.umask = umask;
  std::optional<std::pair<std::size_t, PatcherError>> failure;
  std::unordered_set<std::string> names;  // of the files so far
  for (std::size_t sequence = 0; !failure; ++sequence) {
    if (cancel != nullptr && cancel->is_cancelled()) {
      failure.emplace(sequence, PatcherError::update_cancelled());
      break;
    }
    struct archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(archive, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      failure.emplace(sequence, PatcherError::extraction(tar_error_text(archive)));
      break;
    }
    const auto relative = tar_entry_target(entry);
    if (!relative) continue;
    const mode_t type = archive_entry_filetype(entry);
    fs::path target = destination / *relative;
    ArchiveOrder order{writers, sequence, destination, committed,
                       type == AE_IFREG && !names.insert(target.native()).second};
    if (type == AE_IFDIR) {
      auto job = [target = std::move(target)](std::size_t) -> core::Result<WritePool::Commit, PatcherError> {
        return WritePool::Commit([target] { return make_dirs(target); });
      };
      if (!writers.submit(0, sequence, std::move(job))) break;
      continue;
    }
    if (type != AE_IFREG) continue;
    const mode_t mode = archive_entry_perm(entry);
    if (control.written != nullptr) control.written->push_back(*relative);
    const bool sized = archive_entry_size_is_set(entry) != 0 && archive_entry_size(entry) >= 0;
    const auto size = sized ? static_cast<std::uint64_t>(archive_entry_size(entry)) : UINT64_MAX;
    if (size > kPooledEntryLimit) {
      // Streamed to disk by this thread while the writers go on; put in place in turn like theirs.
      auto read = [archive](char* buffer, std::size_t room) { return read_tar_data(archive, buffer, room); };
      WritePool::Commit commit;
      ArchiveOrder streamed = order;
      streamed.commit_out = &commit;
      auto done = write_entry(own, target, mode, read, streamed);
      if (!done) {
        failure.emplace(sequence, std::move(done).error());
      } else if (!writers.hand_in(sequence, std::move(commit))) {
        break;
      }
      continue;
    }
    auto bytes = read_whole_tar_entry(archive, static_cast<std::size_t>(size));
    if (!bytes) {
      failure.emplace(sequence, io_error_at(target, std::move(bytes).error()));
      break;
    }
    auto job = [&by_writer, order, target = std::move(target), mode,
                data = std::move(bytes).value()](std::size_t writer) -> core::Result<WritePool::Commit, PatcherError> {
      std::size_t offset = 0;
      auto read = [&data, &offset](char* buffer, std::size_t room) -> core::Result<std::size_t, std::string> {
        const std::size_t n = std::min(room, data.size() - offset);
        std::copy_n(data.data() + offset, n, buffer);
        offset += n;
        return n;
      };
      WritePool::Commit commit;
      ArchiveOrder handing_over = order;
      handing_over.commit_out = &commit;
      if (auto written = write_entry(by_writer[writer], target, mode, read, handing_over); !written) {
        return fail(std::move(written).error());
      }
      return commit;
    };
    if (!writers.submit(static_cast<std::size_t>(size), sequence, std::move(job))) break;
  }
  // The earliest failure in archive order, as a sequential extraction would have met it first.
  if (auto pooled = writers.finish(); pooled && (!failure || pooled->first < failure->first)) failure = std::move(pooled);
  if (failure) return fail(std::move(failure->second));
  return {};
}

}  // namespace

mode_t installed_file_mode(mode_t archive_mode, mode_t umask) { return (archive_mode & 0777 & ~umask) | 0600; }

mode_t zip_entry_mode(std::uint8_t host_system, std::uint32_t external_attributes) {
  constexpr std::uint32_t kDosReadOnly = 0x01;
  constexpr std::uint32_t kDosDirectory = 0x10;
  if (external_attributes == 0) return 0755;
  if (host_system == ZIP_OPSYS_UNIX) return static_cast<mode_t>(external_attributes >> 16);
  if (host_system == ZIP_OPSYS_DOS) {
    const bool read_only = (external_attributes & kDosReadOnly) != 0;
    if ((external_attributes & kDosDirectory) != 0) return read_only ? 0555 : 0775;
    return read_only ? 0444 : 0664;
  }
  return 0755;
}

Outcome extract_zip(const fs::path& archive_path, const fs::path& destination, ExtractControl control) {
  if (::access(archive_path.c_str(), R_OK) != 0) return fail(io_error_at(archive_path, core::os_error_text(errno)));
  auto archive = open_zip_readonly(archive_path);
  if (!archive) return fail(PatcherError::extraction(std::move(archive).error()));
  if (auto made = make_dirs(destination); !made) return made;
  // Entries are inflated on several threads, each with its own handle on the archive and its own
  // record of the folders it made (kept by handle, as each thread has one).
  const ExtractionOrder order = parallel_extraction_order(archive->get());
  const mode_t umask = current_umask();
  std::mutex mutex;
  std::unordered_map<zip_t*, Extraction> by_handle;
  auto extract = [&](zip_t* handle, zip_uint64_t index) -> Outcome {
    if (control.cancel != nullptr && control.cancel->is_cancelled()) return fail(PatcherError::update_cancelled());
    Extraction* x = nullptr;
    {
      std::lock_guard lock(mutex);
      auto [it, added] = by_handle.try_emplace(handle);
      if (added) {
        it->second.umask = umask;
        it->second.record_written = control.written != nullptr;
      }
      x = &it->second;
    }
    return extract_zip_entry(handle, index, destination, *x);
  };
  // Few workers: each opens its own handle, and opening one reads the whole central directory
  // (converting every entry's time under the C library's time-zone lock); beyond a few, the
  // writers also queue on the same folders' locks in the kernel.
  const std::size_t workers = std::clamp(std::thread::hardware_concurrency(), 1u, kZipWorkers);
  auto done = run_zip_entries_parallel(archive_path, order, workers, extract);
  if (control.written != nullptr) {
    for (auto& [handle, x] : by_handle) {
      control.written->insert(control.written->end(), x.written.begin(), x.written.end());
    }
  }
  return done;
}

Outcome extract_tar_gz(const fs::path& archive_path, const fs::path& destination, ExtractControl control) {
  auto reader = TarGzReader::open(archive_path);
  if (!reader) return fail(std::move(reader).error());
  if (auto made = make_dirs(destination); !made) return made;
  if (auto done = extract_tar_entries((*reader)->get(), destination, control); !done) return done;
  if (auto finished = (*reader)->finish(); !finished) return finished;

  const fs::path client = client_binary_path(destination);
  if (core::path_exists(client)) (void)core::set_permissions(client, 0755);
  return {};
}

runtime::Task<Outcome> extract_zip_async(runtime::Runtime& rt, fs::path archive, fs::path destination,
                                            ExtractControl control) {
  auto work = [archive, destination, control] { return extract_zip(archive, destination, control); };
  co_return co_await offload_async(rt, std::move(work));
}

runtime::Task<Outcome> extract_tar_gz_async(runtime::Runtime& rt, fs::path archive, fs::path destination,
                                               ExtractControl control) {
  auto work = [archive, destination, control] { return extract_tar_gz(archive, destination, control); };
  co_return co_await offload_async(rt, std::move(work));
}

}  // namespace patcher
