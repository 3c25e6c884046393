// The marker files with which the patcher remembers what an installation holds: the release
// marker ".current_version", the installation record "version.json" and one marker per module.
// All file work runs on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "patcher/manifest/models.hpp"
#include "runtime/runtime.hpp"

namespace patcher {

namespace fs = std::filesystem;

// The pretty-printed installation record: game_version, sha256, tag.
std::string installation_record(const RemoteManifest& manifest, const ReleaseTarget& release);

// Writes a marker once what was written before it is on disk: one syncfs of the file system that
// holds the marker's folder, then the marker itself atomically. After a power loss a marker
// therefore never claims files that did not reach the disk. Runs on the blocking pool.
runtime::Task<core::Result<void, PatcherError>> write_marker_async(runtime::Runtime& rt, fs::path marker, std::string text);
core::Result<void, PatcherError> write_marker_blocking(const fs::path& marker, std::string_view text);

// .current_version (the release sha256 as given) then version.json, each written as a marker.
runtime::Task<core::Result<void, PatcherError>> write_version_markers_async(runtime::Runtime& rt, fs::path install_dir,
                                                                      RemoteManifest manifest, ReleaseTarget release);
// The same for a run that wrote nothing: markers that already hold exactly these texts are left
// alone, and so is the file system (nothing new needs to reach the disk before them).
runtime::Task<core::Result<void, PatcherError>> refresh_version_markers_async(runtime::Runtime& rt, fs::path install_dir,
                                                                        RemoteManifest manifest, ReleaseTarget release);
// Before a step replaces files that its marker vouches for, the marker goes: removed, and the
// removal on disk, before the first file changes. A step that then fails or is killed leaves no
// marker claiming a release whose files are no longer all there; the marker is written again once
// the step completes. `remove_version_markers_async` drops ".current_version" and "version.json";
// `invalidate_marker_async` drops a module marker unless it names `fingerprint` (a non-empty one: the
// step then only completes what that release left). Missing markers are fine.
runtime::Task<core::Result<void, PatcherError>> remove_version_markers_async(runtime::Runtime& rt, fs::path install_dir);
runtime::Task<core::Result<void, PatcherError>> invalidate_marker_async(runtime::Runtime& rt, fs::path marker,
                                                                  std::string fingerprint);

// Removes the five markers in order; missing ones are fine.
runtime::Task<core::Result<void, PatcherError>> clear_version_markers_async(runtime::Runtime& rt, fs::path install_dir);

// False when there is no (or a blank) expected value; otherwise true unless the marker's trimmed
// text equals the trimmed expected value in any ASCII letter case. Never fails.
runtime::Task<bool> has_divergent_marker_async(runtime::Runtime& rt, fs::path marker, std::optional<std::string> expected);
bool has_divergent_marker_blocking(const fs::path& marker, const std::optional<std::string>& expected);

// True when the folder has no entries or cannot be listed.
runtime::Task<bool> is_dir_empty_async(runtime::Runtime& rt, fs::path dir);
bool is_dir_empty_blocking(const fs::path& dir);

// The marker's text, or the empty text when it cannot be read (missing, unreadable, not UTF-8).
std::string read_marker_text(const fs::path& marker);
// The text of the installation's release marker; none when it cannot be read (missing,
// unreadable, not UTF-8).
runtime::Task<std::optional<std::string>> read_release_marker_async(runtime::Runtime& rt, fs::path install_dir);

}  // namespace patcher
