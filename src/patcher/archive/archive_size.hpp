// How many bytes unpacking a package adds to its destination, read without unpacking it: from the
// sizes a zip's central directory states, or from the headers of a tar.gz, inflated for the
// purpose (a gzip file's own length field is no measure: it keeps the length modulo 2^32, and of
// its last member only). Both rest on the archive's claims and are good for refusing an
// extraction that cannot fit; the extraction itself still checks every byte.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/result.hpp"
#include "patcher/manifest/models.hpp"

namespace patcher {

namespace fs = std::filesystem;

// Per file entry that would be written, its stated size less the size of the file it replaces
// (never below zero per entry), summed without wrapping. Counting stops once the sum is above
// `limit`: the answer is then some figure above it.
core::Result<std::uint64_t, PatcherError> zip_extraction_growth(const fs::path& archive, const fs::path& destination,
                                                                std::uint64_t limit = UINT64_MAX);
core::Result<std::uint64_t, PatcherError> tar_gz_extraction_growth(const fs::path& archive,
                                                                   const fs::path& destination,
                                                                   std::uint64_t limit = UINT64_MAX);

// The one of the two the package's name calls for (".zip", ".tar.gz"); 0 for any other name,
// since such a package is not unpacked.
core::Result<std::uint64_t, PatcherError> package_extraction_growth(const fs::path& package, std::string_view name,
                                                                    const fs::path& destination,
                                                                    std::uint64_t limit = UINT64_MAX);

}  // namespace patcher
