// The patcher's plain records: the CDN's release manifest and its nested targets, the sprite
// catalog entry, the progress record reported while a run works, and the patcher's error type.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace patcher {

// Where a release's content index is (see patcher/chunks): the optional `content_index` member of
// a release target. A member that is there but malformed does not fail the manifest, which older
// launchers read without it; `problem` then says why the run installs from the package instead.
struct ContentIndexRef {
  std::string url;
  std::string sha256;
  std::uint64_t size_bytes = 0;
  std::string problem;
};

struct ReleaseTarget {
  std::string file_name;
  std::string url;
  std::string sha256;
  std::uint64_t size_bytes = 0;
  std::optional<ContentIndexRef> content_index;
};

struct ModuleTarget {
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> catalog_url;
  std::optional<std::string> appearances_url;
  std::optional<std::string> manifest_url;
  std::optional<std::string> base_url;
  std::optional<std::string> zip_url;
  std::optional<std::string> sha256;
};

struct RemoteManifest {
  std::string schema_version;
  std::string game_version;
  std::string tag;
  std::string published_at;
  bool is_prerelease = false;
  std::map<std::string, ReleaseTarget> releases;
  std::map<std::string, ModuleTarget> modules;
};

struct CatalogFileEntry {
  std::string type;
  std::string file;
  std::optional<std::uint32_t> spritetype;
  std::optional<std::uint32_t> firstspriteid;
  std::optional<std::uint32_t> lastspriteid;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size_bytes;  // also read from the alias "size"
};

// Readers: strict JSON (a member given twice is an error), unknown members skipped, missing
// required members and wrong types are errors. Error texts are the reader's.
core::Result<RemoteManifest, std::string> parse_remote_manifest(std::string_view json);
core::Result<std::vector<CatalogFileEntry>, std::string> parse_catalog(std::string_view json);
// The same on up to `threads` threads: a large catalog is read in parts (the result, and any error,
// are those of the one-thread reading).
core::Result<std::vector<CatalogFileEntry>, std::string> parse_catalog(std::string_view json, std::size_t threads);

// A catalog read in parts, each part's entries in order (one part when it was read on one thread),
// so that the work on its entries can go on in the same parts.
struct CatalogReading {
  std::vector<std::vector<CatalogFileEntry>> parts;
};
core::Result<CatalogReading, std::string> read_catalog(std::string_view json, std::size_t threads);

using ProgressParams = std::map<std::string, std::string>;  // ascending byte order of keys

struct PatchProgress {
  std::string status;
  float progress_pct = 0;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::string current_file;
  std::string message;
  std::optional<std::string> phase_key;
  std::optional<std::string> error_code;
  std::optional<ProgressParams> params;

  template <std::size_t N>
  static std::optional<ProgressParams> params_from(const std::array<std::pair<std::string, std::string>, N>& pairs) {
    ProgressParams map;
    for (const auto& [key, value] : pairs) map.emplace(key, value);
    return map;
  }

  bool operator==(const PatchProgress&) const = default;
};

// The event payload: members in declaration order, optional members omitted when absent.
core::Json to_json(const PatchProgress& progress);

enum class PatcherErrorKind {
  Io,
  Network,
  Json,
  ChecksumMismatch,
  PlatformNotFound,
  Extraction,
  InvalidManifest,
  InsufficientDiskSpace,
  UpdateCancelled,
};

class PatcherError {
 public:
  // Result<void, PatcherError> needs a default; one that is ever shown says so rather than
  // passing for an empty I/O error.
  PatcherError() : text_("unspecified failure") {}
  static PatcherError io(std::string text) { return {PatcherErrorKind::Io, std::move(text)}; }
  static PatcherError network(std::string text) { return {PatcherErrorKind::Network, std::move(text)}; }
  // `transient`: the failure may pass by itself (a dropped connection, an overloaded server), so
  // an update run waits and tries again rather than ending.
  static PatcherError network(std::string text, bool transient) {
    PatcherError error{PatcherErrorKind::Network, std::move(text)};
    error.transient_ = transient;
    return error;
  }
  static PatcherError json(std::string text) { return {PatcherErrorKind::Json, std::move(text)}; }
  static PatcherError extraction(std::string text) { return {PatcherErrorKind::Extraction, std::move(text)}; }
  static PatcherError invalid_manifest(std::string text) {
    return {PatcherErrorKind::InvalidManifest, std::move(text)};
  }
  static PatcherError platform_not_found(std::string platform) {
    return {PatcherErrorKind::PlatformNotFound, std::move(platform)};
  }
  static PatcherError checksum_mismatch(std::string file, std::string expected, std::string actual);
  // The file system holding `folder` has `free_bytes` where the step needs `needed_bytes`.
  static PatcherError insufficient_disk_space(std::string folder, std::uint64_t needed_bytes, std::uint64_t free_bytes);
  // The same error telling that `margin_bytes` of the needed bytes are room kept free, not data.
  PatcherError with_kept_free(std::uint64_t margin_bytes) && {
    margin_bytes_ = margin_bytes;
    return std::move(*this);
  }
  // The player paused the run; what it fetched stays for the next one.
  static PatcherError update_cancelled() { return {PatcherErrorKind::UpdateCancelled, std::string()}; }

  PatcherErrorKind kind() const { return kind_; }
  bool transient() const { return transient_; }
  // The payload text: the wrapped error's description, the message, or the platform key.
  const std::string& text() const { return text_; }
  const std::string& file() const { return file_; }
  const std::string& expected() const { return expected_; }
  const std::string& actual() const { return actual_; }
  std::uint64_t needed_bytes() const { return needed_bytes_; }
  std::uint64_t free_bytes() const { return free_bytes_; }

  std::string_view code() const;
  std::string display() const;
  // detail = display text; plus file (checksum mismatch), platform (platform not found), or
  // folder, needed_bytes, free_bytes and, when some room is kept free, margin_bytes (insufficient
  // disk space).
  std::map<std::string, std::string> error_params() const;
  // "code: display", the form a command answers with.
  std::string command_error() const;

 private:
  PatcherError(PatcherErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  PatcherErrorKind kind_ = PatcherErrorKind::Io;
  std::string text_;
  std::string file_, expected_, actual_;
  std::uint64_t needed_bytes_ = 0, free_bytes_ = 0, margin_bytes_ = 0;
  bool transient_ = false;
};

// The record the update command sends when a run fails.
PatchProgress error_progress(const PatcherError& error);

}  // namespace patcher
