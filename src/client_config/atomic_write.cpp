#include "client_config/atomic_write.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "core/fs.hpp"
#include "core/utf8.hpp"

namespace client_config {
namespace {

std::atomic<std::uint64_t> CONFIG_TMP_SEQ{0};

}  // namespace

std::string temporary_file_name(const std::filesystem::path& path, std::uint64_t seq) {
  std::string stem = path.stem().string();
  if (stem.empty() || !core::is_valid_utf8(stem)) stem = "client";
  return stem + "." + std::to_string(::getpid()) + "." + std::to_string(seq) + ".tmp";
}

core::Status write_bytes_atomic_sync(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    if (auto created = core::create_dirs(parent, 0777); !created) return created;
  }
  const std::filesystem::path temporary = parent / temporary_file_name(path, CONFIG_TMP_SEQ.fetch_add(1));
  if (auto written = core::write_file(temporary, bytes, 0666); !written) return written;
  if (auto renamed = core::rename_path(temporary, path); !renamed) {
    (void)core::remove_file(temporary);
    return renamed;
  }
  return {};
}

}  // namespace client_config
