#include "patcher/chunks/chunk_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/fs.hpp"
#include "patcher/chunks/chunk_fetch.hpp"

namespace patcher::chunks {

PatcherError os_failure_at(const std::string& what, const fs::path& path) {
  return PatcherError::io(what + " " + path.string() + ": " + core::os_error_text(errno));
}

core::Result<void, PatcherError> ChunkReader::read(const ChunkRef& chunk, std::vector<std::uint8_t>& out) {
  out.resize(chunk.length);
  if (scan_.staged.contains(chunk.sha256)) {
    auto bytes = core::read_file(staged_chunk_path(staging_, chunk.sha256), chunk.length + 1);
    if (!bytes || bytes->size() != chunk.length) {
      return core::fail(PatcherError::io("staged chunk " + digest_hex(chunk.sha256) + " cannot be read"));
    }
    std::memcpy(out.data(), bytes->data(), chunk.length);
    return {};
  }
  const auto found = scan_.sources.find(chunk.sha256);
  if (found == scan_.sources.end()) {
    return core::fail(PatcherError::io("chunk " + digest_hex(chunk.sha256) + " is not in the installation"));
  }
  if (open_file_ != found->second.file) {
    const fs::path path = install_dir_ / scan_.source_files[found->second.file];
    source_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (source_.get() < 0) return core::fail(os_failure_at("cannot open", path));
    open_file_ = found->second.file;
  }
  std::size_t done = 0;
  while (done < chunk.length) {
    const ssize_t got = ::pread(source_.get(), out.data() + done, chunk.length - done,
                                static_cast<off_t>(found->second.offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      return core::fail(PatcherError::io("chunk " + digest_hex(chunk.sha256) + " is no longer in " +
                                         scan_.source_files[found->second.file]));
    }
    done += static_cast<std::size_t>(got);
  }
  return {};
}

void ChunkReader::forget_open_file() {
  source_.reset();
  open_file_ = UINT32_MAX;
}

}  // namespace patcher::chunks
