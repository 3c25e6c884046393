#include "patcher/markers.hpp"

#include <dirent.h>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "patcher/blocking.hpp"
#include "patcher/download.hpp"
#include "patcher/safe_path.hpp"

namespace patcher {
namespace {

using core::fail;

}  // namespace

std::string installation_record(const RemoteManifest& manifest, const ReleaseTarget& release) {
  core::Json record = core::Json::object();
  record["game_version"] = manifest.game_version;
  record["sha256"] = release.sha256;
  record["tag"] = manifest.tag;
  return core::to_json_pretty(record);
}

runtime::Task<core::Result<void, PatcherError>> write_version_markers(runtime::Runtime& rt, fs::path install_dir,
                                                                      RemoteManifest manifest, ReleaseTarget release) {
  auto current = co_await write_bytes_atomic(rt, install_dir / ".current_version", release.sha256);
  if (!current) co_return current;
  co_return co_await write_bytes_atomic(rt, install_dir / "version.json", installation_record(manifest, release));
}

runtime::Task<core::Result<void, PatcherError>> clear_version_markers(runtime::Runtime& rt, fs::path install_dir) {
  auto work = [install_dir]() -> core::Result<void, PatcherError> {
    const fs::path assets = install_dir / "assets";
    const fs::path markers[] = {install_dir / ".current_version", install_dir / "version.json",
                                assets / ".sprites_version", assets / "minimap" / "hd" / ".minimap_version",
                                assets / "locales" / ".locales_version"};
    for (const fs::path& marker : markers) {
      if (auto removed = core::remove_file(marker); !removed) return fail(PatcherError::io(removed.error()));
    }
    return {};
  };
  auto failed = [](std::string) -> core::Result<void, PatcherError> {
    return fail(PatcherError::io("background task failed"));
  };
  co_return co_await run_blocking(rt, std::move(work), std::move(failed));
}

std::string read_marker_text(const fs::path& marker) {
  auto text = core::read_file(marker);
  if (!text) return {};
  if (!is_valid_utf8(*text)) return {};
  return std::move(text).value();
}

// With nothing expected there is nothing to differ from. Otherwise case and surrounding blanks are
// ignored: "ab12" followed by a newline matches "AB12", while a missing marker reads as empty and
// diverges.
bool has_divergent_marker_blocking(const fs::path& marker, const std::optional<std::string>& expected) {
  if (!expected || core::is_blank(*expected)) return false;
  return !core::iequals_ascii(core::trim(read_marker_text(marker)), core::trim(*expected));
}

runtime::Task<bool> has_divergent_marker(runtime::Runtime& rt, fs::path marker, std::optional<std::string> expected) {
  if (!expected || core::is_blank(*expected)) co_return false;
  // A failed worker reads as the empty text, which differs from any non-blank expected value.
  auto work = [marker, expected] { return has_divergent_marker_blocking(marker, expected); };
  auto failed = [](std::string) { return true; };
  co_return co_await run_blocking(rt, std::move(work), std::move(failed));
}

bool is_dir_empty_blocking(const fs::path& dir) {
  DIR* handle = ::opendir(dir.c_str());
  // A folder that does not exist counts as empty.
  if (handle == nullptr) return true;
  bool empty = true;
  errno = 0;
  while (struct dirent* entry = ::readdir(handle)) {
    const std::string_view name = entry->d_name;
    // Every folder lists these two, so the first other name settles the answer.
    if (name == "." || name == "..") continue;
    empty = false;
    break;
  }
  ::closedir(handle);
  return empty;
}

runtime::Task<bool> is_dir_empty(runtime::Runtime& rt, fs::path dir) {
  auto work = [dir] { return is_dir_empty_blocking(dir); };
  auto failed = [](std::string) { return true; };
  co_return co_await run_blocking(rt, std::move(work), std::move(failed));
}

}  // namespace patcher
