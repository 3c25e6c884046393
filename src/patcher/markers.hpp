// The marker files with which the patcher remembers what an installation holds: the release
// marker ".current_version", the installation record "version.json" and one marker per module.
// All file work runs on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "patcher/models.hpp"
#include "runtime/runtime.hpp"

namespace patcher {

namespace fs = std::filesystem;

// The pretty-printed installation record: game_version, sha256, tag.
std::string installation_record(const RemoteManifest& manifest, const ReleaseTarget& release);

// .current_version (the release sha256 as given) then version.json, each written atomically.
runtime::Task<core::Result<void, PatcherError>> write_version_markers(runtime::Runtime& rt, fs::path install_dir,
                                                                      RemoteManifest manifest, ReleaseTarget release);
// Removes the five markers in order; missing ones are fine.
runtime::Task<core::Result<void, PatcherError>> clear_version_markers(runtime::Runtime& rt, fs::path install_dir);

// False when there is no (or a blank) expected value; otherwise true unless the marker's trimmed
// text equals the trimmed expected value in any ASCII letter case. Never fails.
runtime::Task<bool> has_divergent_marker(runtime::Runtime& rt, fs::path marker, std::optional<std::string> expected);
bool has_divergent_marker_blocking(const fs::path& marker, const std::optional<std::string>& expected);

// True when the folder has no entries or cannot be listed.
runtime::Task<bool> is_dir_empty(runtime::Runtime& rt, fs::path dir);
bool is_dir_empty_blocking(const fs::path& dir);

// The marker's text, or the empty text when it cannot be read (missing, unreadable, not UTF-8).
std::string read_marker_text(const fs::path& marker);

}  // namespace patcher
