#include "patcher/files/paths.hpp"

#include "core/fs.hpp"

namespace patcher {

fs::path client_binary_path(const fs::path& install_dir) {
  fs::path candidate = install_dir / "talvex";
  if (core::path_exists(candidate)) return candidate;
  return install_dir / "client";
}

}  // namespace patcher
