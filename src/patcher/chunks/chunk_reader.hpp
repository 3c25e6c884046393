// Reads a chunk's bytes from wherever the installation scan found it: a chunk kept in the staging
// folder, or a place in one of the installation's files.
#pragma once

#include <cstdint>
#include <vector>

#include "core/result.hpp"
#include "core/unique_fd.hpp"
#include "patcher/chunks/installation_scan.hpp"
#include "patcher/manifest/models.hpp"

namespace patcher::chunks {

PatcherError os_failure_at(const std::string& what, const fs::path& path);  // "WHAT PATH: reason"

// Keeps the last source file open, since a file's chunks mostly come from the same old file in order.
// Not thread-safe: one per thread.
class ChunkReader {
 public:
  ChunkReader(const fs::path& install_dir, const fs::path& staging, const InstallationScan& scan)
      : install_dir_(install_dir), staging_(staging), scan_(scan) {}

  // The chunk's `length` bytes into `out`, as found; the caller checks them where it matters.
  core::Result<void, PatcherError> read(const ChunkRef& chunk, std::vector<std::uint8_t>& out);
  void forget_open_file();

 private:
  fs::path install_dir_, staging_;
  const InstallationScan& scan_;
  core::UniqueFd source_;
  std::uint32_t open_file_ = UINT32_MAX;
};

}  // namespace patcher::chunks
