#include "patcher/archive/zip_handle.hpp"

namespace patcher {

std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

core::Result<ZipHandle, std::string> open_zip_readonly(const std::filesystem::path& archive) {
  int code = 0;
  ZipHandle handle(zip_open(archive.c_str(), ZIP_RDONLY, &code));
  if (!handle) return core::fail(zip_error_text(code));
  return handle;
}

}  // namespace patcher
