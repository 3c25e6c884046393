// The files a download leaves for the next run (the partial body and its resume record) are
// taken only for what they claim to be: a regular file at that very name. A symbolic link there
// is not followed out of the installation, a FIFO does not block the run, and whatever else lies
// at such a name is removed, not tripped over on every run.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace patcher {

// Opens the regular file at `path` with `flags` (O_CREAT and the others as open(2) takes them),
// never through a symbolic link and never waiting on a FIFO; the operating system's text, or
// "not a regular file", on failure.
core::Result<int, std::string> open_regular_file(const std::filesystem::path& path, int flags, mode_t mode = 0666);

// The size of the regular file at `path` itself (a link to one does not count); none otherwise.
std::optional<std::uint64_t> regular_file_size(const std::filesystem::path& path);

}  // namespace patcher
