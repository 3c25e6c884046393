// Extracting the entries of a zip archive on several threads: the central directory lists every
// entry up front, so entries can be inflated independently. Each thread opens its own handle on
// the archive (a libzip handle is not shared between threads).
#pragma once

#include <zip.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "patcher/manifest/models.hpp"

namespace patcher {

namespace fs = std::filesystem;

// The entries to extract, in the order that ends soonest on several threads: folders, then the
// large files, largest first, so their long inflations start at once, then the other files in
// archive order, handed out in runs of one folder, so that each thread works in a folder of its
// own and the threads seldom wait for each other's folder locks. Of several entries that land on the same
// path only the last one is kept, which is what extracting them one after another leaves.
struct ExtractionOrder {
  static constexpr zip_uint64_t kLargeFile = 1 << 20;
  static constexpr std::size_t kLongestRun = 256;
  std::vector<zip_uint64_t> folders;  // in archive order
  std::vector<zip_uint64_t> files;    // the large ones first
  // Where each share of `files` that one thread takes at a time begins: every large file alone,
  // then runs of neighbours in one folder (at most kLongestRun).
  std::vector<std::size_t> runs;
};
ExtractionOrder parallel_extraction_order(zip_t* archive);

using ZipEntryWork = std::function<core::Result<void, PatcherError>(zip_t* archive, zip_uint64_t index)>;

// Runs `work` for the folders one after another, then for the files on up to `workers` threads.
// After the first failure no further entry starts; that failure is the result. An exception from
// `work` is a failure too.
core::Result<void, PatcherError> run_zip_entries_parallel(const fs::path& archive, const ExtractionOrder& order,
                                                          std::size_t workers, const ZipEntryWork& work);

}  // namespace patcher
