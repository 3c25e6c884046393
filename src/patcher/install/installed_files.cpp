#include "patcher/install/installed_files.hpp"

#include <set>

#include "core/fs.hpp"
#include "patcher/files/blocking.hpp"
#include "patcher/transfer/download.hpp"

namespace patcher {
namespace {

constexpr std::string_view kHeader = "talvex-installed-files 1\n";
constexpr std::size_t kMaxInstalledRecordBytes = 256u << 20;

}  // namespace

std::vector<std::string> read_installed_files(const fs::path& install_dir, std::string_view name) {
  auto text = core::read_file(install_dir / name, kMaxInstalledRecordBytes);
  if (!text || !text->starts_with(kHeader)) return {};
  std::vector<std::string> paths;
  std::string_view rest = std::string_view(*text).substr(kHeader.size());
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) return {};  // cut short: not a record written whole
    if (end > 0) paths.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  return paths;
}

core::Result<void, PatcherError> add_installed_files(const fs::path& install_dir, std::string_view name,
                                                     std::string_view prefix, const std::vector<std::string>& relative) {
  std::vector<std::string> earlier = read_installed_files(install_dir, name);
  std::set<std::string> paths(std::make_move_iterator(earlier.begin()), std::make_move_iterator(earlier.end()));
  const std::size_t before = paths.size();
  for (const std::string& path : relative) {
    if (path.empty() || path.find_first_of("\r\n") != std::string::npos) continue;
    paths.insert(std::string(prefix) + path);
  }
  if (paths.size() == before && core::path_exists(install_dir / name)) return {};
  std::string text(kHeader);
  for (const std::string& path : paths) {
    text += path;
    text += '\n';
  }
  return write_bytes_atomic_blocking(install_dir / name, text);
}

runtime::Task<core::Result<void, PatcherError>> record_installed_files_async(runtime::Runtime& rt, fs::path install_dir,
                                                                       std::string_view name, std::string prefix,
                                                                       const std::vector<std::string>& relative) {
  if (relative.empty()) co_return core::Result<void, PatcherError>{};
  auto work = [&] { return add_installed_files(install_dir, name, prefix, relative); };
  co_return co_await offload_async(rt, std::move(work));
}

}  // namespace patcher
