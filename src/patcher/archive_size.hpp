// How many bytes an archive will take once extracted, read without extracting it: the sizes its
// zip central directory states, or the length a gzip trailer records. Both are the archive's own
// claims, good for refusing an extraction that cannot fit; the extraction itself still checks
// every byte.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "patcher/models.hpp"

namespace patcher {

namespace fs = std::filesystem;

// The bytes by which extracting the zip into `destination` grows it: per file entry that would be
// written, its stated size less the size of the file it replaces (never below zero per entry).
core::Result<std::uint64_t, PatcherError> zip_extraction_growth(const fs::path& archive, const fs::path& destination);

// The uncompressed length a gzip file records in its last member's ISIZE field: exact for the
// single member below 4 GiB a package is built as; for several members or a longer one (the field
// keeps the length modulo 2^32) a length the content has at least. None when the file is no gzip,
// is too short, or ends in zero padding, which hides the trailer.
std::optional<std::uint64_t> gzip_uncompressed_size(const fs::path& archive);

// The bytes of the regular files below `dir` that a package may have put there: all but those in
// the top-level entries named in `skipped` (the modules' folders) and the patcher's own hidden
// files (markers, partial downloads, the verify index) at the top.
std::uint64_t package_bytes_in(const fs::path& dir, const std::vector<std::string>& skipped);

}  // namespace patcher
