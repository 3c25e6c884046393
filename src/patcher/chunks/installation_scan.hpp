// What an installation already holds of a content index: which of the index's files are right as
// they are, which must be written, and where on disk each chunk the installation holds can be read
// (the files the old release left, chunked by the new index's rule, and the chunks an earlier,
// interrupted run fetched into the staging folder).
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/result.hpp"
#include "patcher/check/verify_index.hpp"
#include "patcher/chunks/content_index.hpp"
#include "patcher/manifest/models.hpp"
#include "runtime/runtime.hpp"

namespace patcher::chunks {

namespace fs = std::filesystem;

struct DigestHash {
  std::size_t operator()(const Digest& digest) const {
    std::size_t h;
    std::memcpy(&h, digest.data(), sizeof h);  // already uniformly spread
    return h;
  }
};

struct ChunkLocation {
  std::uint32_t file = 0;  // into InstallationScan::source_files
  std::uint64_t offset = 0;
};

struct InstallationScan {
  std::vector<std::string> source_files;  // relative paths whose bytes serve as chunk sources
  std::vector<std::vector<Digest>> source_digests;  // per source file, the chunks it holds
  std::unordered_map<Digest, ChunkLocation, DigestHash> sources;
  std::unordered_set<Digest, DigestHash> staged;  // verified chunks in the staging folder
  std::vector<std::size_t> work;        // positions in the index of the files to write
  std::vector<std::size_t> mode_fixes;  // right bytes, wrong permission bits
  std::vector<WrittenFile> read_and_right;  // listed files read and found right: for the verify index
  std::uint64_t bytes_read = 0;
};

// What lets the scan skip reading a file: the verify index's digest for its unchanged stamp, and
// the chunks that digest stands for (the new index's own, or the previous index's for the old
// release). No verify index: every file is read.
struct Known {
  Known() = default;
  Known(const VerifyIndex* verify_index, const ContentIndex* previous_index, const ChunkingParams& chunking);
  const VerifyIndex* verify = nullptr;
  std::unordered_map<std::string_view, const IndexedFile*> previous;
};

// Called as files are checked: (files checked, files to check).
using ScanProgress = std::function<void(std::size_t, std::size_t)>;

// Looks at every file the index lists (and the extra files `old_files` names, which may hold chunks
// the new release reuses) on up to `threads` blocking workers, reading those `known` does not vouch
// for, and checks the staging folder. A file that cannot be read is simply not a source and, when
// listed, is written anew. Fails only when a worker fails.
runtime::Task<core::Result<InstallationScan, PatcherError>> scan_installation_async(
    runtime::Runtime& rt, fs::path install_dir, const ContentIndex& index, std::vector<std::string> old_files,
    fs::path staging, const Known& known, std::size_t threads, ScanProgress progress);

// The relative paths the index lists that an installation must never take from it: the
// installation's own markers, copies and staging names, and partial-file suffixes.
bool is_reserved_install_path(std::string_view relative_path);

}  // namespace patcher::chunks
