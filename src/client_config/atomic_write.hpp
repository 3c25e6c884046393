// Atomic replacement of a small file: write a uniquely named temporary file beside the target,
// then rename it over the target. Concurrent writers in one or several processes never share a
// temporary file; the last rename wins. No flush to stable storage is requested.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace client_config {

// Creates missing parent folders, writes "{stem}.{pid}.{seq}.tmp" and renames it onto `path`.
// A failed rename removes the temporary file. Errors carry the operating system's text.
core::Status write_bytes_atomic_sync(const std::filesystem::path& path, std::string_view bytes);

// The temporary name used for `path` with the given sequence number (stem "client" when the
// target has none or it is not valid UTF-8).
std::string temporary_file_name(const std::filesystem::path& path, std::uint64_t seq);

}  // namespace client_config
