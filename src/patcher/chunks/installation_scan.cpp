#include "patcher/chunks/installation_scan.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include "core/fs.hpp"
#include "patcher/check/verify_index.hpp"
#include "patcher/chunks/file_chunks.hpp"
#include "patcher/files/blocking.hpp"
#include "patcher/files/layout.hpp"
#include "patcher/transfer/download.hpp"

namespace patcher::chunks {
namespace {

struct FileState {
  bool present = false;
  bool matches = false;    // bytes and size are the index's
  bool mode_ok = false;
  bool read = false;       // its bytes were read (not vouched for by the verify index)
  FileStamp stamp;
  std::vector<ChunkRef> chunks;  // what the file on disk is made of
};

// What the verify index vouches for without reading: the file is the new release's (its chunks are
// the index's own) or, by the previous index, the old release's.
std::optional<std::vector<ChunkRef>> vouched_chunks(const Known& known, std::string_view relative,
                                                    const FileStamp& stamp, const IndexedFile* expected,
                                                    bool& matches) {
  if (known.verify == nullptr) return std::nullopt;
  const auto digest = known.verify->trusted_digest(relative, stamp);
  if (!digest) return std::nullopt;
  if (expected && stamp.size == expected->size && *digest == digest_hex(expected->sha256)) {
    matches = true;
    return expected->chunks;
  }
  const auto previous = known.previous.find(relative);
  if (previous != known.previous.end() && stamp.size == previous->second->size &&
      *digest == digest_hex(previous->second->sha256)) {
    return previous->second->chunks;
  }
  return std::nullopt;
}

FileState read_state(const fs::path& path, std::string_view relative, const Chunker& chunker,
                     const IndexedFile* expected, const Known& known) {
  FileState state;
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return state;
  state.stamp = stamp_from(st);
  if (expected) state.mode_ok = (st.st_mode & 0777) == expected->mode;
  if (auto vouched = vouched_chunks(known, relative, state.stamp, expected, state.matches)) {
    state.present = true;
    state.chunks = std::move(*vouched);
    return state;
  }
  state.read = true;
  auto chunks = chunk_file(path, chunker);
  if (!chunks) return state;
  state.present = true;
  if (expected) state.matches = chunks->size == expected->size && chunks->sha256 == expected->sha256;
  state.chunks = std::move(chunks->chunks);
  return state;
}

// Chunks an interrupted run left in the staging folder, each checked against its name; one that
// fails is removed. A staging "folder" that is a link or a file is removed itself, never looked into.
std::unordered_set<Digest, DigestHash> verified_staged_chunks(const fs::path& staging) {
  std::unordered_set<Digest, DigestHash> staged;
  std::error_code ec;
  if (const auto kind = fs::symlink_status(staging, ec).type(); kind != fs::file_type::directory) {
    if (kind != fs::file_type::not_found) fs::remove(staging, ec);
    return staged;
  }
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
  if (first == kChunkStagingDir || first == kInstalledContentIndex || first == kReleaseMarker ||
      first == kInstallationRecord || first == kVerifyIndexFile) {
    return true;
  }
  // No folder either: "a" and "a.tmp.assemble/b" would need one name for a file and a folder.
  for (std::size_t begin = 0; begin <= path.size();) {
    const std::size_t end = std::min(path.find('/', begin), path.size());
    const std::string_view part = path.substr(begin, end - begin);
    if (part.ends_with(kTempSuffix) || part.ends_with(kAssemblySuffix)) return true;
    begin = end + 1;
  }
  return false;
}

Known::Known(const VerifyIndex* verify_index, const ContentIndex* previous_index, const ChunkingParams& chunking)
    : verify(verify_index) {
  // The previous index's chunk lists serve only when they were cut by the same rule.
  if (previous_index == nullptr || previous_index->chunking != chunking) return;
  for (const auto& file : previous_index->files) previous.emplace(file.path, &file);
}

runtime::Task<core::Result<InstallationScan, PatcherError>> scan_installation_async(
    runtime::Runtime& rt, fs::path install_dir, const ContentIndex& index, std::vector<std::string> old_files,
    fs::path staging, const Known& known, std::size_t threads, ScanProgress progress) {
  const std::size_t listed = index.files.size();
  const std::size_t total = listed + old_files.size();
  const Chunker chunker(index.chunking);
  std::atomic<std::size_t> checked{0};
  const std::size_t step = std::max<std::size_t>(1, total / 100);
  auto check_one = [&](std::size_t i) {
    const bool is_listed = i < listed;
    const std::string& relative = is_listed ? index.files[i].path : old_files[i - listed];
    FileState state = read_state(install_dir / relative, relative, chunker, is_listed ? &index.files[i] : nullptr, known);
    const std::size_t done = ++checked;
    if (progress && (done % step == 0 || done == total)) progress(done, total);
    return state;
  };
  auto states = co_await map_blocking_async<FileState>(rt, total, threads, check_one);
  if (!states) co_return core::fail(std::move(states).error());
  auto staged = [&staging] { return verified_staged_chunks(staging); };
  auto staged_chunks = co_await offload_async(rt, std::move(staged));
  if (!staged_chunks) co_return core::fail(std::move(staged_chunks).error());

  InstallationScan scan;
  scan.staged = std::move(*staged_chunks);
  for (std::size_t i = 0; i < total; ++i) {
    FileState& state = (*states)[i];
    if (i < listed) {
      if (!state.matches) scan.work.push_back(i);
      else if (!state.mode_ok) scan.mode_fixes.push_back(i);
      if (state.matches && state.read) scan.read_and_right.push_back({index.files[i].path, state.stamp, digest_hex(index.files[i].sha256)});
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
