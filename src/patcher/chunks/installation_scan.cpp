#include "patcher/chunks/installation_scan.hpp"

#include <sys/stat.h>

#include <atomic>
#include <optional>

#include "core/fs.hpp"
#include "patcher/blocking.hpp"
#include "patcher/chunks/file_chunks.hpp"
#include "patcher/download.hpp"
#include "patcher/layout.hpp"

namespace patcher::chunks {
namespace {

struct FileState {
  bool present = false;
  bool matches = false;    // bytes and size are the index's
  bool mode_ok = false;
  std::vector<ChunkRef> chunks;  // what the file on disk is made of
};

FileState read_state(const fs::path& path, const Chunker& chunker, const IndexedFile* expected) {
  FileState state;
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return state;
  auto chunks = chunk_file(path, chunker);
  if (!chunks) return state;
  state.present = true;
  if (expected) {
    state.matches = chunks->size == expected->size && chunks->sha256 == expected->sha256;
    state.mode_ok = (st.st_mode & 0777) == expected->mode;
  }
  state.chunks = std::move(chunks->chunks);
  return state;
}

// Chunks an interrupted run left in the staging folder, each checked against its name; one that
// fails is removed.
std::unordered_set<Digest, DigestHash> verified_staged_chunks(const fs::path& staging) {
  std::unordered_set<Digest, DigestHash> staged;
  std::error_code ec;
  for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    Digest name;
    if (!it->is_regular_file(ec) || !parse_digest_hex(it->path().filename().string(), name)) {
      fs::remove(it->path(), ec);
      continue;
    }
    auto bytes = core::read_file(it->path(), 16u << 20);
    if (bytes && sha256_digest(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size())) == name) {
      staged.insert(name);
    } else {
      fs::remove(it->path(), ec);
    }
  }
  return staged;
}

}  // namespace

bool is_reserved_install_path(std::string_view path) {
  const std::string_view first = path.substr(0, path.find('/'));
  return first == kChunkStagingDir || first == kInstalledContentIndex || first == kReleaseMarker ||
         first == kInstallationRecord || path.ends_with(kTempSuffix) || path.ends_with(kAssemblySuffix);
}

runtime::Task<core::Result<InstallationScan, PatcherError>> scan_installation(
    runtime::Runtime& rt, fs::path install_dir, const ContentIndex& index, std::vector<std::string> old_files,
    fs::path staging, std::size_t threads, ScanProgress progress) {
  const std::size_t listed = index.files.size();
  const std::size_t total = listed + old_files.size();
  const Chunker chunker(index.chunking);
  std::atomic<std::size_t> checked{0};
  const std::size_t step = std::max<std::size_t>(1, total / 100);
  auto check_one = [&](std::size_t i) {
    const bool is_listed = i < listed;
    const std::string& relative = is_listed ? index.files[i].path : old_files[i - listed];
    FileState state = read_state(install_dir / relative, chunker, is_listed ? &index.files[i] : nullptr);
    const std::size_t done = ++checked;
    if (progress && (done % step == 0 || done == total)) progress(done, total);
    return state;
  };
  auto states = co_await map_blocking<FileState>(rt, total, threads, check_one);
  if (!states) co_return core::fail(std::move(states).error());
  auto staged = [&staging] { return verified_staged_chunks(staging); };
  auto staged_chunks = co_await offload(rt, std::move(staged));
  if (!staged_chunks) co_return core::fail(std::move(staged_chunks).error());

  InstallationScan scan;
  scan.staged = std::move(*staged_chunks);
  for (std::size_t i = 0; i < total; ++i) {
    FileState& state = (*states)[i];
    if (i < listed) {
      if (!state.matches) scan.work.push_back(i);
      else if (!state.mode_ok) scan.mode_fixes.push_back(i);
    }
    if (!state.present) continue;
    const auto slot = static_cast<std::uint32_t>(scan.source_files.size());
    scan.source_files.push_back(i < listed ? index.files[i].path : old_files[i - listed]);
    auto& digests = scan.source_digests.emplace_back();
    std::uint64_t offset = 0;
    for (const auto& chunk : state.chunks) {
      scan.sources.try_emplace(chunk.sha256, ChunkLocation{slot, offset});
      digests.push_back(chunk.sha256);
      offset += chunk.length;
    }
    scan.bytes_read += offset;
  }
  co_return scan;
}

}  // namespace patcher::chunks
