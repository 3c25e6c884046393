#include "patcher/chunks/file_chunks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <openssl/sha.h>

#include "core/crypto.hpp"
#include "core/fs.hpp"
#include "core/unique_fd.hpp"

namespace patcher::chunks {
namespace {

std::string os_error(const char* what) { return std::string(what) + ": " + core::os_error_text(errno); }

}  // namespace

Digest sha256_digest(std::span<const std::uint8_t> bytes) {
  Digest digest;
  ::SHA256(bytes.data(), bytes.size(), digest.data());
  return digest;
}

core::Result<FileChunks, std::string> chunk_file(const std::filesystem::path& path, const Chunker& chunker,
                                                 const ChunkVisitor& visit) {
  const core::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (file.get() < 0) return core::fail(os_error("open"));
  struct stat st{};
  if (::fstat(file.get(), &st) != 0) return core::fail(os_error("stat"));
  if (!S_ISREG(st.st_mode)) return core::fail("not a regular file");

  // The buffer always holds max_size bytes past a cut unless the file ends first, so every cut is
  // the one a reader of the whole file would make.
  const std::size_t max = chunker.params().max_size;
  std::vector<std::uint8_t> buffer(std::max<std::size_t>(4 * 1024 * 1024, 4 * max));
  std::size_t begin = 0, end = 0;
  bool eof = false;
  FileChunks out;
  core::Sha256 whole;
  while (true) {
    while (!eof && end - begin < max) {
      if (begin > 0 && buffer.size() - end < max) {
        std::memmove(buffer.data(), buffer.data() + begin, end - begin);
        end -= begin;
        begin = 0;
      }
      const ssize_t got = ::read(file.get(), buffer.data() + end, buffer.size() - end);
      if (got < 0) {
        if (errno == EINTR) continue;
        return core::fail(os_error("read"));
      }
      if (got == 0) eof = true;
      end += static_cast<std::size_t>(got);
    }
    if (begin == end) break;
    const std::span<const std::uint8_t> rest(buffer.data() + begin, end - begin);
    const std::size_t cut = chunker.next_cut(rest);
    const auto bytes = rest.first(cut);
    ChunkRef chunk;
    chunk.sha256 = sha256_digest(bytes);
    chunk.length = static_cast<std::uint32_t>(cut);
    whole.update(bytes.data(), bytes.size());
    if (visit) {
      if (auto status = visit(bytes, chunk.sha256); !status) return core::fail(status.error());
    }
    out.chunks.push_back(chunk);
    out.size += cut;
    begin += cut;
  }
  out.sha256 = whole.finish();
  return out;
}

}  // namespace patcher::chunks
