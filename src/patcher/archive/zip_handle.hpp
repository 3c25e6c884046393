// An open libzip archive for reading, closed (without writing) when it goes.
#pragma once

#include <zip.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/result.hpp"

namespace patcher {

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;

// libzip's text for one of its error codes.
std::string zip_error_text(int code);

// Opens the archive read-only; libzip's text on failure ("Not a zip archive", ...).
core::Result<ZipHandle, std::string> open_zip_readonly(const std::filesystem::path& archive);

}  // namespace patcher
