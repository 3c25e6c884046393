// The patcher's network and file primitives: the release manifest, a verified streaming download
// with throttled progress, small whole-file fetches, atomic file writes, file hashing and the
// cache-busting query. None of them decides what to download; every network operation uses the
// client its caller passes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "http/client.hpp"
#include "patcher/files/disk_space.hpp"
#include "patcher/manifest/models.hpp"
#include "patcher/transfer/rate_limiter.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace patcher {

namespace fs = std::filesystem;
using runtime::Task;

// Receives every progress record of a run, in order; it must not fail.
using ProgressSink = std::function<void(PatchProgress)>;

inline constexpr std::string_view kTempSuffix = ".tmp.download";
inline constexpr std::uint64_t kDefaultMinimapSize = 26000000;
// An update run has no total time limit, but a transfer that receives nothing for this long ends.
inline constexpr http::Millis kStallTimeout{30000};

// A GET of `url` as every request of an update run makes it: redirects followed, stall bound set.
http::Request update_run_request(std::string url);

// What stream_verified_file needs to know about one download.
struct VerifiedDownload {
  std::string message;             // of the first record
  std::string url;
  std::string file_name;           // current_file, the `file` param and the checksum error's file
  std::string start_phase_key;
  std::string progress_phase_key;
  std::string progress_label;      // first words of the byte-counting message
  std::string verify_phase_key;
  std::string verify_message;
  std::optional<std::string> expected_sha256;  // absent or blank: no verification
  std::uint64_t expected_size = 0;
  float start_pct = 0;
  float end_pct = 0;
  // Continued from a partial file on the next run (needs a digest): Range with If-Range, the
  // record beside the partial file, the whole file hashed again.
  bool resumable = false;
  std::shared_ptr<RateLimiter> limiter;  // the run's bandwidth limit; none: unlimited
  std::optional<runtime::CancellationToken> cancel;  // the run's pause: aborts the transfer, keeps the partial file
};

VerifiedDownload game_package_download(const ReleaseTarget& release);
// `fingerprint` is the module's trimmed sha256 (empty when absent), used for the cache-busting query.
VerifiedDownload minimap_package_download(const ModuleTarget& minimap, std::string_view fingerprint);

// The bytes a download into `partial` still has to fetch: what a partial file it can continue
// lacks, else the whole expected size. Only looks. Blocking.
std::uint64_t bytes_still_to_download(const VerifiedDownload& download, const fs::path& partial);
// Removes the partial file and its record when the download cannot continue them, as the
// download itself would; one it can continue stays. Blocking.
void discard_unusable_partial(const VerifiedDownload& download, const fs::path& partial);

// Refuses, before anything is written, a download the installation's file system cannot hold
// together with the margin; what a partial file it continues already holds is not counted.
Task<core::Result<void, PatcherError>> ensure_room_to_download(runtime::Runtime& rt, const fs::path& install_dir,
                                                               const VerifiedDownload& download,
                                                               const fs::path& partial, const FreeSpaceProbe& probe);

// Decides which chunks of a stream are reported: the one that reaches the total, and otherwise at
// most one per interval.
class ProgressThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kInterval = std::chrono::milliseconds(50);

  ProgressThrottle(std::uint64_t total, Clock::time_point start) : total_(total), last_report_(start) {}
  // Counts one chunk; true when it is to be reported.
  bool on_chunk(std::uint64_t length, Clock::time_point now);
  // After the body: bytes arrived but the last chunk was not reported.
  bool needs_final_report() const { return received_ > 0 && !last_chunk_reported_; }
  std::uint64_t received() const { return received_; }

 private:
  std::uint64_t total_;
  std::uint64_t received_ = 0;
  Clock::time_point last_report_;
  bool last_chunk_reported_ = false;
};

PatchProgress build_chunk_progress(const VerifiedDownload& download, std::uint64_t received, std::uint64_t total);

// The descriptions the patcher gives for HTTP failures.
std::string describe_http_error(const http::Error& error);
std::string describe_http_status(std::string_view url, const http::ResponseHead& head);
// The network errors of a failed request and of a non-success status; 502, 503 and 504 are
// transient, as are the client's transient failures.
PatcherError request_failure(const http::Error& error);
PatcherError status_failure(std::string_view url, const http::ResponseHead& head);

Task<core::Result<RemoteManifest, PatcherError>> fetch_manifest(runtime::Runtime& rt, http::Client& client,
                                                                std::string url);

// Streams the body into `destination`, hashing it as it arrives, and reports progress to `sink`
// (always from the calling task). Returns the bytes the file holds. On failure the partial file
// stays; the caller removes it, unless the download is resumable: then it stays for the next run,
// except after a digest mismatch. A resumed download whose digest does not match is fetched once
// more from zero before the mismatch is reported.
Task<core::Result<std::uint64_t, PatcherError>> stream_verified_file(runtime::Runtime& rt, http::Client& client,
                                                                     const VerifiedDownload& download,
                                                                     fs::path destination, const ProgressSink& sink);

// GETs a small file whole and writes it atomically. No progress, no verification.
Task<core::Result<void, PatcherError>> fetch_required_file(runtime::Runtime& rt, http::Client& client, std::string url,
                                                           fs::path destination);

// Puts the bytes in place of the destination as a file of the installation is replaced, creating missing
// folders first; a failed write leaves no temporary file. Runs on the blocking pool.
Task<core::Result<void, PatcherError>> write_bytes_atomic(runtime::Runtime& rt, fs::path destination,
                                                          std::string bytes);
// The same work on the calling (blocking) thread.
core::Result<void, PatcherError> write_bytes_atomic_blocking(const fs::path& destination, std::string_view bytes);
// The same with the bytes given in pieces, written one after the other.
core::Result<void, PatcherError> write_bytes_atomic_blocking(const fs::path& destination,
                                                             std::span<const std::string_view> bytes);

// url + ("?" or "&") + "v=" + the first eight characters of the fingerprint; the URL unchanged
// for an empty fingerprint.
std::string append_cache_bust_query(std::string_view url, std::string_view fingerprint);

// ASCII-case-insensitive comparison of a digest with an expected text trimmed of white space.
bool digest_matches(std::string_view digest, std::string_view expected);

}  // namespace patcher
