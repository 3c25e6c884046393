#include "patcher/chunks/fresh_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <utility>

#include "core/crypto.hpp"
#include "core/fs.hpp"
#include "core/unique_fd.hpp"
#include "patcher/chunks/chunk_reader.hpp"
#include "patcher/chunks/file_assembly.hpp"
#include "patcher/chunks/file_chunks.hpp"
#include "patcher/files/blocking.hpp"
#include "patcher/files/layout.hpp"

namespace patcher::chunks {
namespace {

core::Result<void, PatcherError> pread_all(int fd, std::vector<std::uint8_t>& out, std::size_t length,
                                           std::uint64_t offset, const fs::path& path) {
  out.resize(length);
  for (std::size_t done = 0; done < length;) {
    const ssize_t got = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return core::fail(os_failure_at("cannot read", path));
    done += static_cast<std::size_t>(got);
  }
  return {};
}

core::Result<void, PatcherError> pwrite_all(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset,
                                            const fs::path& path) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t put = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return core::fail(os_failure_at("cannot write", path));
    done += static_cast<std::size_t>(put);
  }
  return {};
}

// The assembly file, regular and of the file's size; one left by a killed run is kept.
core::Result<core::UniqueFd, PatcherError> open_assembly(const fs::path& path, std::uint64_t size, int access) {
  core::UniqueFd fd(::open(path.c_str(), access | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  struct stat st{};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    // A link (symbolic or another name of some file), a folder or another kind of file is not
    // ours to write through: replaced.
    fd.reset();
    std::error_code ec;
    fs::remove_all(path, ec);
    fd.reset(::open(path.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return core::fail(os_failure_at("cannot create", path));
  }
  if (static_cast<std::uint64_t>(st.st_size) != size && ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
    return core::fail(os_failure_at("cannot size", path));
  }
  return fd;
}

}  // namespace

fs::path assembly_path(const fs::path& install_dir, const IndexedFile& file) {
  return install_dir / (file.path + std::string(kAssemblySuffix));
}

core::Result<std::vector<FreshFile>, PatcherError> prepare_fresh_files(const fs::path& install_dir,
                                                                       const ContentIndex& index,
                                                                       const std::vector<std::size_t>& fresh) {
  std::vector<FreshFile> files;
  std::vector<std::uint8_t> bytes;
  for (std::size_t at : fresh) {
    const IndexedFile& file = index.files[at];
    if (auto made = make_parent_folders(install_dir, file.path); !made) return core::fail(std::move(made).error());
    const fs::path path = assembly_path(install_dir, file);
    struct stat before{};
    const bool left_by_earlier_run = ::lstat(path.c_str(), &before) == 0 && S_ISREG(before.st_mode) &&
                                     before.st_nlink == 1 && static_cast<std::uint64_t>(before.st_size) == file.size;
    auto fd = open_assembly(path, file.size, O_RDWR);
    if (!fd) return core::fail(std::move(fd).error());
    FreshFile& fresh_file = files.emplace_back();
    fresh_file.index_at = at;
    fresh_file.in_place.assign(file.chunks.size(), false);
    std::uint64_t offset = 0;
    for (std::size_t k = 0; k < file.chunks.size(); ++k) {
      fresh_file.offsets.push_back(offset);
      if (left_by_earlier_run) {
        if (auto read = pread_all(fd->get(), bytes, file.chunks[k].length, offset, path); !read) return core::fail(std::move(read).error());
        fresh_file.in_place[k] = sha256_digest(bytes) == file.chunks[k].sha256;
      }
      offset += file.chunks[k].length;
    }
  }
  return files;
}

core::Result<void, PatcherError> write_fresh_chunk(const fs::path& install_dir, const IndexedFile& file,
                                                   std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  const fs::path path = assembly_path(install_dir, file);
  const core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return core::fail(os_failure_at("cannot open", path));
  return pwrite_all(fd.get(), bytes, offset, path);
}

core::Result<void, PatcherError> finish_fresh_file(const FreshFiles& set, std::size_t i) {
  const FreshFile& fresh = set.files[i];
  const IndexedFile& file = set.index->files[fresh.index_at];
  const InstallationScan& scan = *set.scan;
  const fs::path path = assembly_path(set.install_dir, file);
  Digest digest;
  {
    auto fd = open_assembly(path, file.size, O_RDWR);
    if (!fd) return core::fail(std::move(fd).error());
    ChunkReader reader(set.install_dir, set.staging, scan);
    std::vector<std::uint8_t> bytes;
    core::Sha256 whole;
    for (std::size_t k = 0; k < file.chunks.size(); ++k) {
      const ChunkRef& chunk = file.chunks[k];
      // Fetched chunks are in place already; the installation's own ones are copied in now.
      if (!fresh.in_place[k] && (scan.staged.contains(chunk.sha256) || scan.sources.contains(chunk.sha256))) {
        if (auto read = reader.read(chunk, bytes); !read) return read;
        if (auto wrote = pwrite_all(fd->get(), bytes, fresh.offsets[k], path); !wrote) return wrote;
      } else if (auto read = pread_all(fd->get(), bytes, chunk.length, fresh.offsets[k], path); !read) {
        return read;
      }
      whole.update(bytes.data(), bytes.size());
    }
    digest = whole.finish();
  }
  return place_fresh_file(set, i, digest);
}

core::Result<void, PatcherError> place_fresh_file(const FreshFiles& set, std::size_t i, const Digest& digest) {
  const IndexedFile& file = set.index->files[set.files[i].index_at];
  const fs::path path = assembly_path(set.install_dir, file);
  if (digest != file.sha256) {
    return core::fail(PatcherError::checksum_mismatch(file.path, digest_hex(file.sha256), digest_hex(digest)));
  }
  {
    const core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() || ::fchmod(fd.get(), file.mode) != 0) return core::fail(os_failure_at("cannot finish", path));
    // No sync per file: the release marker is written only after one syncfs, so a file that did not
    // reach the disk before a power loss is never claimed, and the next check finds it. Starting the
    // write-back now leaves that syncfs less to wait for.
    (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  if (set.before_rename) {
    if (auto ready = set.before_rename(); !ready) return ready;
  }
  const fs::path target = set.install_dir / file.path;
  if (::rename(path.c_str(), target.c_str()) != 0) return core::fail(os_failure_at("cannot replace", target));
  return {};
}

InOrderHash::InOrderHash(const FreshFile& file) : written_(file.in_place) {}

core::Result<std::optional<Digest>, PatcherError> InOrderHash::written(std::size_t k, std::span<const std::uint8_t> bytes,
                                                                       const FreshFile& fresh, const IndexedFile& file,
                                                                       const fs::path& path) {
  std::unique_lock lock(mutex_);
  written_[k] = true;
  if (hashing_) return std::optional<Digest>();
  hashing_ = true;
  std::vector<std::uint8_t> read_back;
  core::UniqueFd fd;
  while (next_ < written_.size() && written_[next_]) {
    const std::size_t at = next_;
    lock.unlock();
    std::span<const std::uint8_t> chunk = bytes;
    if (at != k) {
      if (!fd.valid()) fd.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      auto read = fd.valid() ? pread_all(fd.get(), read_back, file.chunks[at].length, fresh.offsets[at], path)
                             : core::Result<void, PatcherError>(core::fail(os_failure_at("cannot open", path)));
      if (!read) {
        lock.lock();
        hashing_ = false;
        return core::fail(std::move(read).error());
      }
      chunk = read_back;
    }
    sha_.update(chunk.data(), chunk.size());
    lock.lock();
    ++next_;
  }
  hashing_ = false;
  if (next_ < written_.size() || std::exchange(finished_, true)) return std::optional<Digest>();
  return std::optional<Digest>(sha_.finish());
}

runtime::Task<core::Result<void, PatcherError>> finish_fresh_files_async(runtime::Runtime& rt, const FreshFiles& fresh,
                                                                         const std::vector<std::uint8_t>& finished,
                                                                         std::size_t threads) {
  std::vector<std::size_t> left;
  for (std::size_t i = 0; i < fresh.files.size(); ++i) {
    if (!finished[i]) left.push_back(i);
  }
  auto finish_one = [&](std::size_t at) { return finish_fresh_file(fresh, left[at]); };
  auto results = co_await map_blocking_async<core::Result<void, PatcherError>>(rt, left.size(), threads, finish_one);
  if (!results) co_return core::fail(std::move(results).error());
  for (auto& result : *results) {
    if (!result) co_return result;
  }
  co_return core::Result<void, PatcherError>{};
}

}  // namespace patcher::chunks
