// Atomic replacement of a small file: write a fresh, randomly named temporary file beside the
// target, flush it, then rename it over the target and flush the folder. Concurrent writers in one
// or several processes never share a temporary file; the last rename wins.
//
// The replacement respects what is there: an existing target keeps its permission bits (a 0600
// file stays 0600), and a target that is a symbolic link is written through (the link stays, the
// file it points to is replaced). The temporary file is created exclusively and never through a
// link, so nothing planted under its name can redirect the write.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace client_config {

// Creates missing parent folders, writes "{stem}.{pid}.{random}.tmp" and renames it onto `path`.
// A failed write or rename removes the temporary file. Errors carry the operating system's text.
core::Status write_bytes_atomic_sync(const std::filesystem::path& path, std::string_view bytes);

// The temporary name used for `path` with the given random part (stem "client" when the target
// has none or it is not valid UTF-8).
std::string temporary_file_name(const std::filesystem::path& path, std::string_view random_part);

}  // namespace client_config
