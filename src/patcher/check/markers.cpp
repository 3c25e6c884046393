#include "patcher/check/markers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "patcher/files/blocking.hpp"
#include "patcher/files/layout.hpp"
#include "patcher/transfer/download.hpp"

namespace patcher {
namespace {

using core::fail;

// Markers hold a digest or a short installation record; anything longer is not one, and is not
// read to its end.
constexpr std::size_t kMaxMarkerBytes = 64 * 1024;

}  // namespace

std::string installation_record(const RemoteManifest& manifest, const ReleaseTarget& release) {
  core::Json record = core::Json::object();
  record["game_version"] = manifest.game_version;
  record["sha256"] = release.sha256;
  record["tag"] = manifest.tag;
  return core::to_json_pretty(record);
}

core::Result<void, PatcherError> write_marker_blocking(const fs::path& marker, std::string_view text) {
  const fs::path folder = marker.parent_path().empty() ? fs::path(".") : marker.parent_path();
  if (auto made = core::create_dirs(folder, 0777); !made) return fail(PatcherError::io(made.error()));
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(PatcherError::io(folder.string() + ": " + core::os_error_text(errno)));
  const int synced = ::syncfs(fd);
  const int err = errno;
  ::close(fd);
  if (synced != 0) return fail(PatcherError::io(folder.string() + ": " + core::os_error_text(err)));
  return write_bytes_atomic_blocking(marker, text);
}

runtime::Task<core::Result<void, PatcherError>> write_marker_async(runtime::Runtime& rt, fs::path marker, std::string text) {
  auto work = [marker, text] { return write_marker_blocking(marker, text); };
  co_return co_await offload_async(rt, std::move(work));
}

runtime::Task<core::Result<void, PatcherError>> write_version_markers_async(runtime::Runtime& rt, fs::path install_dir,
                                                                      RemoteManifest manifest, ReleaseTarget release) {
  auto current = co_await write_marker_async(rt, install_dir / kReleaseMarker, release.sha256);
  if (!current) co_return current;
  co_return co_await write_marker_async(rt, install_dir / kInstallationRecord, installation_record(manifest, release));
}

runtime::Task<core::Result<void, PatcherError>> refresh_version_markers_async(runtime::Runtime& rt, fs::path install_dir,
                                                                        RemoteManifest manifest, ReleaseTarget release) {
  auto current = [&install_dir, &manifest, &release] {
    const auto holds = [](const fs::path& marker, const std::string& text) {
      auto now = core::read_file(marker, kMaxMarkerBytes);
      return now && *now == text;
    };
    return holds(install_dir / kReleaseMarker, release.sha256) &&
           holds(install_dir / kInstallationRecord, installation_record(manifest, release));
  };
  if ((co_await offload_async(rt, std::move(current))).value_or(false)) co_return core::Result<void, PatcherError>{};
  co_return co_await write_version_markers_async(rt, std::move(install_dir), std::move(manifest), std::move(release));
}

namespace {

// Removes the markers, then syncs the folders they were in, so that the removal reaches the disk
// before anything written after it.
core::Result<void, PatcherError> remove_markers_durably(std::initializer_list<fs::path> markers) {
  for (const fs::path& marker : markers) {
    if (!core::symlink_metadata(marker)) continue;  // none there
    if (auto removed = core::remove_file(marker); !removed) {
      return fail(PatcherError::io(marker.string() + ": " + removed.error()));
    }
    const fs::path folder = marker.parent_path();
    if (auto synced = core::sync_dir(folder); !synced) {
      return fail(PatcherError::io(folder.string() + ": " + synced.error()));
    }
  }
  return {};
}

}  // namespace

runtime::Task<core::Result<void, PatcherError>> remove_version_markers_async(runtime::Runtime& rt, fs::path install_dir) {
  auto work = [install_dir] {
    return remove_markers_durably({install_dir / kReleaseMarker, install_dir / kInstallationRecord});
  };
  co_return co_await offload_async(rt, std::move(work));
}

runtime::Task<core::Result<void, PatcherError>> invalidate_marker_async(runtime::Runtime& rt, fs::path marker,
                                                                  std::string fingerprint) {
  auto work = [marker, fingerprint]() -> core::Result<void, PatcherError> {
    if (!fingerprint.empty() && !has_divergent_marker_blocking(marker, fingerprint)) return {};
    return remove_markers_durably({marker});
  };
  co_return co_await offload_async(rt, std::move(work));
}

runtime::Task<core::Result<void, PatcherError>> clear_version_markers_async(runtime::Runtime& rt, fs::path install_dir) {
  auto work = [install_dir]() -> core::Result<void, PatcherError> {
    const fs::path assets = assets_dir(install_dir);
    const fs::path markers[] = {install_dir / kReleaseMarker, install_dir / kInstallationRecord, assets / kSpritesMarker,
                                minimap_dir(assets) / kMinimapMarker, locales_dir(assets) / kLocalesMarker};
    for (const fs::path& marker : markers) {
      if (auto removed = core::remove_file(marker); !removed) return fail(PatcherError::io(removed.error()));
    }
    return {};
  };
  co_return co_await offload_async(rt, std::move(work));
}

namespace {

std::optional<std::string> read_utf8_file(const fs::path& path) {
  auto text = core::read_file(path, kMaxMarkerBytes);
  if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
  return std::move(text).value();
}

}  // namespace

std::string read_marker_text(const fs::path& marker) { return read_utf8_file(marker).value_or(std::string()); }

bool has_divergent_marker_blocking(const fs::path& marker, const std::optional<std::string>& expected) {
  if (!expected || core::is_blank(*expected)) return false;
  return !core::iequals_ascii(core::trim(read_marker_text(marker)), core::trim(*expected));
}

runtime::Task<bool> has_divergent_marker_async(runtime::Runtime& rt, fs::path marker, std::optional<std::string> expected) {
  if (!expected || core::is_blank(*expected)) co_return false;
  // A failed worker reads as the empty text, which differs from any non-blank expected value.
  auto work = [marker, expected] { return has_divergent_marker_blocking(marker, expected); };
  co_return (co_await offload_async(rt, std::move(work))).value_or(true);
}

runtime::Task<std::optional<std::string>> read_release_marker_async(runtime::Runtime& rt, fs::path install_dir) {
  auto work = [install_dir] { return read_utf8_file(install_dir / kReleaseMarker); };
  co_return (co_await offload_async(rt, std::move(work))).value_or(std::nullopt);
}

bool is_dir_empty_blocking(const fs::path& dir) {
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return true;
  bool empty = true;
  errno = 0;
  while (struct dirent* entry = ::readdir(handle)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    empty = false;
    break;
  }
  ::closedir(handle);
  return empty;
}

runtime::Task<bool> is_dir_empty_async(runtime::Runtime& rt, fs::path dir) {
  auto work = [dir] { return is_dir_empty_blocking(dir); };
  co_return (co_await offload_async(rt, std::move(work))).value_or(true);
}

}  // namespace patcher
