#include "patcher/transfer/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/crypto.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "patcher/files/blocking.hpp"
#include "patcher/files/fs_tasks.hpp"
#include "patcher/transfer/incoming_file.hpp"
#include "patcher/transfer/resume.hpp"
#include "patcher/transfer/stream_writer.hpp"

namespace patcher {
namespace {

using core::fail;

constexpr double kMebibyte = 1048576.0;

std::string fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

PatchProgress downloading_record(const VerifiedDownload& d, float pct, std::uint64_t received, std::uint64_t total) {
  PatchProgress p;
  p.status = "downloading";
  p.progress_pct = pct;
  p.downloaded_bytes = received;
  p.total_bytes = total;
  p.current_file = d.file_name;
  return p;
}

// GETs a whole body; a transport failure or a non-success status is a network error.
Task<core::Result<std::string, PatcherError>> get_body(runtime::Runtime& rt, http::Client& client,
                                                       http::Request request) {
  const std::string url = request.url;
  auto response = co_await client.send(rt, std::move(request));
  if (!response) {
    // A body past the whole-body limit is stopped by the client; say which one it was.
    if (response.error().kind == http::ErrorKind::BodyTooLarge) {
      co_return fail(PatcherError::network(url + ": " + response.error().message));
    }
    co_return fail(request_failure(response.error()));
  }
  if (!response->head.success()) co_return fail(status_failure(url, response->head));
  co_return std::move(response->body);
}

struct StreamOutcome {
  std::uint64_t received = 0;  // what the file holds, a resumed prefix included
  std::uint64_t total = 0;
  std::optional<std::string> digest;
  bool resumed = false;
};

// "Resuming {file} from {resumedMb} MB of {totalMb} MB...": the first record of a resumed download.
PatchProgress resuming_record(const VerifiedDownload& d, std::uint64_t offset, std::uint64_t total) {
  const double ratio = total == 0 ? 0.0 : std::min(1.0, static_cast<double>(offset) / static_cast<double>(total));
  PatchProgress p = downloading_record(d, d.start_pct + (d.end_pct - d.start_pct) * static_cast<float>(ratio), offset, total);
  const std::string resumed_mb = fixed(static_cast<double>(offset) / kMebibyte, 1);
  const std::string total_mb = fixed(static_cast<double>(total) / kMebibyte, 1);
  p.message = "Resuming " + d.file_name + " from " + resumed_mb + " MB of " + total_mb + " MB...";
  p.phase_key = "resuming_download";
  p.params = PatchProgress::params_from<3>({{{"file", d.file_name}, {"resumedMb", resumed_mb}, {"totalMb", total_mb}}});
  return p;
}

// One transfer of stream_verified_file on this thread, from `plan`'s offset; `emit` queues a
// progress record for the calling task. `retry_from_zero` is set when the server answered the
// range with one that cannot continue the file.
core::Result<StreamOutcome, PatcherError> transfer_to_file(http::Client& client, const VerifiedDownload& d,
                                                           const fs::path& destination, bool hashing,
                                                           const std::function<void(PatchProgress)>& emit,
                                                           ResumePlan plan, bool& retry_from_zero) {
  StreamOutcome outcome;
  std::unique_ptr<StreamWriter> writer;
  std::optional<ProgressThrottle> throttle;
  std::optional<PatcherError> sink_error;  // why a sink stopped the transfer
  const std::string expected = hashing ? std::string(core::trim(*d.expected_sha256)) : std::string();

  auto on_head = [&](const http::ResponseHead& head) -> core::Result<void, std::string> {
    const ResumeAnswer answer = classify_resume_answer(plan, head, d.expected_size);
    if (answer == ResumeAnswer::RetryFromZero) {
      retry_from_zero = true;
      return fail("range");
    }
    if (!head.success()) {
      sink_error = status_failure(d.url, head);
      return fail("status");
    }
    const bool append = answer == ResumeAnswer::Append;
    if (!append) plan.offset = 0;
    outcome.resumed = append;
    outcome.total = !append && head.content_length ? std::max(*head.content_length, d.expected_size) : d.expected_size;
    auto created = StreamWriter::create(destination, hashing, append);
    if (!created) {
      sink_error = PatcherError::io(std::move(created).error());
      return fail("create");
    }
    writer = std::move(created).value();
    if (d.resumable && hashing && !append) {
      // What the next run needs to continue this file; without a validator it cannot.
      const std::string validator = resume_validator(head);
      if (validator.empty()) {
        (void)core::remove_file(resume_record_path(destination));
      } else if (auto recorded = write_resume_record(destination, {d.url, expected, validator}); !recorded) {
        sink_error = std::move(recorded).error();
        return fail("record");
      }
    }
    if (append) {
      emit(resuming_record(d, plan.offset, outcome.total));
    } else {
      PatchProgress first = downloading_record(d, d.start_pct, 0, outcome.total);
      first.message = d.message;
      first.phase_key = d.start_phase_key;
      first.params = PatchProgress::params_from<1>({{{"file", d.file_name}}});
      emit(std::move(first));
    }
    throttle.emplace(outcome.total, ProgressThrottle::Clock::now());
    if (append) (void)throttle->on_chunk(plan.offset, ProgressThrottle::Clock::now());
    return {};
  };
  http::ChunkSink on_chunk = [&](std::string_view chunk) -> core::Result<void, std::string> {
    if (auto written = writer->write(chunk); !written) {
      sink_error = PatcherError::io(written.error());
      return fail("write");
    }
    if (throttle->on_chunk(chunk.size(), ProgressThrottle::Clock::now())) {
      emit(build_chunk_progress(d, throttle->received(), outcome.total));
    }
    return {};
  };
  if (d.limiter) on_chunk = throttled_sink(d.limiter, std::move(on_chunk), d.cancel);

  http::Request request = update_run_request(d.url);
  for (auto& header : resume_headers(plan)) request.headers.push_back(std::move(header));
  request.cancel = d.cancel;
  // Without a limit the body comes in the largest chunks libcurl takes: fewer reads and callbacks
  // on the receiving thread. A limited one keeps small chunks, so that its draws stay small.
  if (!d.limiter) request.receive_buffer_bytes = http::kReceiveBufferMax;
  auto streamed = client.stream_blocking(request, on_head, on_chunk);
  if (!streamed) {
    // A pause keeps every byte that arrived, not only the blocks already written.
    if (d.cancel && d.cancel->is_cancelled() && writer) (void)writer->finish();
    if (retry_from_zero) return fail(PatcherError::network("range answer cannot continue " + d.url));
    if (sink_error) return fail(std::move(*sink_error));
    return fail(request_failure(streamed.error()));
  }
  if (!writer) {  // the head never reached us; the client had nothing to say
    return fail(PatcherError::network("no response received from " + d.url));
  }
  outcome.received = throttle->received();
  if (throttle->needs_final_report()) emit(build_chunk_progress(d, outcome.received, outcome.total));
  auto finished = writer->finish();
  if (!finished) return fail(PatcherError::io(std::move(finished).error()));
  outcome.digest = std::move(finished).value();
  return outcome;
}

// The blocking half of stream_verified_file: continues a partial file where that is possible
// (a complete one only has its digest checked), else downloads from zero.
core::Result<StreamOutcome, PatcherError> stream_to_file(http::Client& client, const VerifiedDownload& d,
                                                         const fs::path& destination, bool hashing,
                                                         const std::function<void(PatchProgress)>& emit) {
  ResumePlan plan;
  if (d.resumable && hashing) {
    plan = plan_resume(destination, d.url, core::trim(*d.expected_sha256), d.expected_size);
    if (plan.discard) discard_partial(destination);
    if (plan.complete) {
      auto digest = core::sha256_file_hex(destination);
      if (digest && digest_matches(*digest, core::trim(*d.expected_sha256))) {
        return StreamOutcome{plan.offset, d.expected_size, std::move(digest).value(), true};
      }
      discard_partial(destination);
      plan = {};
    }
  } else {
    (void)core::remove_file(resume_record_path(destination));
  }
  bool retry_from_zero = false;
  auto outcome = transfer_to_file(client, d, destination, hashing, emit, plan, retry_from_zero);
  if (!outcome && retry_from_zero) {
    discard_partial(destination);
    retry_from_zero = false;
    outcome = transfer_to_file(client, d, destination, hashing, emit, ResumePlan{}, retry_from_zero);
  }
  return outcome;
}

// What a download into `partial` can continue; from zero for one that is never resumed.
ResumePlan plan_download(const VerifiedDownload& d, const fs::path& partial) {
  if (!d.resumable || !d.expected_sha256 || core::is_blank(*d.expected_sha256)) return {};
  return plan_resume(partial, d.url, core::trim(*d.expected_sha256), d.expected_size);
}

}  // namespace

http::Request update_run_request(std::string url) {
  http::Request request;
  request.url = std::move(url);
  request.redirects = http::Redirects::Follow;
  request.stall_timeout = kStallTimeout;
  return request;
}

VerifiedDownload game_package_download(const ReleaseTarget& release) {
  VerifiedDownload d;
  d.message = "Downloading " + release.file_name + "...";
  d.url = release.url;
  d.file_name = release.file_name;
  d.start_phase_key = "downloading_file";
  d.progress_phase_key = "downloading_package_progress";
  d.progress_label = "Downloading";
  d.verify_phase_key = "verifying_sha256";
  d.verify_message = "Verifying SHA-256 integrity...";
  d.expected_sha256 = release.sha256;
  d.expected_size = release.size_bytes;
  d.start_pct = 0;
  d.end_pct = 100;
  d.resumable = true;
  return d;
}

VerifiedDownload minimap_package_download(const ModuleTarget& minimap, std::string_view fingerprint) {
  VerifiedDownload d;
  d.message = "Downloading unified minimap package (minimap.zip)...";
  d.url = append_cache_bust_query(minimap.zip_url.value_or(""), fingerprint);
  d.file_name = "minimap.zip";
  d.start_phase_key = "downloading_minimap";
  d.progress_phase_key = "downloading_minimap_progress";
  d.progress_label = "Downloading minimap";
  d.verify_phase_key = "verifying_minimap_sha256";
  d.verify_message = "Verifying minimap SHA-256 integrity...";
  d.expected_sha256 = minimap.sha256;
  d.expected_size = minimap.size_bytes.value_or(kDefaultMinimapSize);
  d.start_pct = 95;
  d.end_pct = 98;
  // Continuing a prefix needs the package's real size: the default is only a progress estimate.
  d.resumable = minimap.size_bytes.has_value();
  return d;
}

std::uint64_t bytes_still_to_download(const VerifiedDownload& d, const fs::path& partial) {
  const ResumePlan plan = plan_download(d, partial);
  return d.expected_size > plan.offset ? d.expected_size - plan.offset : 0;
}

void discard_unusable_partial(const VerifiedDownload& d, const fs::path& partial) {
  if (plan_download(d, partial).discard) discard_partial(partial);
}

Task<core::Result<void, PatcherError>> ensure_room_to_download(runtime::Runtime& rt, const fs::path& install_dir,
                                                               const VerifiedDownload& download,
                                                               const fs::path& partial, const FreeSpaceProbe& probe) {
  // A partial file the download cannot continue goes first: the space it holds is free for the download.
  auto remaining = [&download, &partial] {
    discard_unusable_partial(download, partial);
    return bytes_still_to_download(download, partial);
  };
  auto to_download = co_await offload_async(rt, std::move(remaining));
  if (!to_download) co_return fail(std::move(to_download).error());
  auto room = co_await ensure_free_space_async(rt, install_dir, *to_download + kDownloadSpaceMargin, probe);
  if (!room) co_return fail(std::move(room).error().with_kept_free(kDownloadSpaceMargin));
  co_return room;
}

bool ProgressThrottle::on_chunk(std::uint64_t length, Clock::time_point now) {
  received_ += length;
  last_chunk_reported_ = (total_ > 0 && received_ >= total_) || now - last_report_ >= kInterval;
  if (last_chunk_reported_) last_report_ = now;
  return last_chunk_reported_;
}

PatchProgress build_chunk_progress(const VerifiedDownload& d, std::uint64_t received, std::uint64_t total) {
  const double ratio = total == 0 ? 0.0 : std::min(1.0, static_cast<double>(received) / static_cast<double>(total));
  const std::string downloaded_mb = fixed(static_cast<double>(received) / kMebibyte, 1);
  const std::string total_mb = fixed(static_cast<double>(total) / kMebibyte, 1);
  const std::string percent = fixed(ratio * 100.0, 0);
  PatchProgress p = downloading_record(d, d.start_pct + (d.end_pct - d.start_pct) * static_cast<float>(ratio),
                                       received, total);
  p.message = d.progress_label + ": " + downloaded_mb + " MB / " + total_mb + " MB (" + percent + "%)";
  p.phase_key = d.progress_phase_key;
  p.params = PatchProgress::params_from<3>(
      {{{"downloadedMb", downloaded_mb}, {"totalMb", total_mb}, {"percent", percent}}});
  return p;
}

std::string describe_http_error(const http::Error& error) { return error.message; }

std::string describe_http_status(std::string_view url, const http::ResponseHead& head) {
  return "HTTP status " + head.status_line() + " for " + std::string(url);
}

PatcherError request_failure(const http::Error& error) {
  return PatcherError::network(describe_http_error(error), error.transient);
}

PatcherError status_failure(std::string_view url, const http::ResponseHead& head) {
  const bool overloaded = head.status == 502 || head.status == 503 || head.status == 504;
  return PatcherError::network(describe_http_status(url, head), overloaded);
}

Task<core::Result<RemoteManifest, PatcherError>> fetch_manifest(runtime::Runtime& rt, http::Client& client,
                                                                std::string url) {
  http::Request request = update_run_request(std::move(url));
  request.headers.emplace_back("Cache-Control", "no-cache");
  auto body = co_await get_body(rt, client, std::move(request));
  if (!body) co_return fail(std::move(body).error());
  auto manifest = parse_remote_manifest(*body);
  if (!manifest) co_return fail(PatcherError::network("failed to decode response body: " + manifest.error()));
  co_return std::move(manifest).value();
}

Task<core::Result<std::uint64_t, PatcherError>> stream_verified_file(runtime::Runtime& rt, http::Client& client,
                                                                     const VerifiedDownload& d, fs::path destination,
                                                                     const ProgressSink& sink) {
  const bool hashing = d.expected_sha256 && !core::is_blank(*d.expected_sha256);
  // Records made on the transfer thread are posted to this task's strand; they run in order and
  // before the task resumes after the transfer.
  const auto strand = co_await asio::this_coro::executor;
  auto emit = [strand, &sink](PatchProgress p) {
    asio::post(strand, [&sink, p = std::move(p)]() mutable { sink(std::move(p)); });
  };
  auto work = [&] { return stream_to_file(client, d, destination, hashing, emit); };
  auto streamed = co_await offload_async(rt, std::move(work));
  if (!streamed) co_return fail(std::move(streamed).error());
  if (hashing && streamed->resumed && !digest_matches(*streamed->digest, core::trim(*d.expected_sha256))) {
    // The prefix on disk was not what it claimed to be: once more, from zero.
    auto again = [&] {
      discard_partial(destination);
      return stream_to_file(client, d, destination, hashing, emit);
    };
    streamed = co_await offload_async(rt, std::move(again));
    if (!streamed) co_return fail(std::move(streamed).error());
  }
  const StreamOutcome& outcome = *streamed;
  if (hashing) {
    PatchProgress verifying;
    verifying.status = "verifying";
    verifying.progress_pct = d.end_pct;
    verifying.downloaded_bytes = outcome.received;
    verifying.total_bytes = outcome.total;
    verifying.current_file = d.file_name;
    verifying.message = d.verify_message;
    verifying.phase_key = d.verify_phase_key;
    sink(std::move(verifying));
    const std::string expected(core::trim(*d.expected_sha256));
    if (!digest_matches(*outcome.digest, expected)) {
      if (d.resumable) discard_partial(destination);
      co_return fail(PatcherError::checksum_mismatch(d.file_name, expected, *outcome.digest));
    }
  }
  co_return outcome.received;
}

Task<core::Result<void, PatcherError>> fetch_required_file(runtime::Runtime& rt, http::Client& client, std::string url,
                                                           fs::path destination) {
  auto body = co_await get_body(rt, client, update_run_request(std::move(url)));
  if (!body) co_return fail(std::move(body).error());
  co_return co_await write_bytes_atomic(rt, std::move(destination), std::move(body).value());
}

core::Result<void, PatcherError> write_bytes_atomic_blocking(const fs::path& destination, std::string_view bytes) {
  return write_bytes_atomic_blocking(destination, std::span<const std::string_view>(&bytes, 1));
}

core::Result<void, PatcherError> write_bytes_atomic_blocking(const fs::path& destination,
                                                             std::span<const std::string_view> bytes) {
  if (auto written = core::replace_file(destination, bytes, installation_file_options()); !written) {
    return fail(PatcherError::io(written.error()));
  }
  return {};
}

Task<core::Result<void, PatcherError>> write_bytes_atomic(runtime::Runtime& rt, fs::path destination,
                                                          std::string bytes) {
  auto work = [&] { return write_bytes_atomic_blocking(destination, bytes); };
  co_return co_await offload_async(rt, std::move(work));
}

std::string append_cache_bust_query(std::string_view url, std::string_view fingerprint) {
  if (fingerprint.empty()) return std::string(url);
  const char* separator = url.find('?') != std::string_view::npos ? "&" : "?";
  // The first eight characters: count UTF-8 lead bytes, not bytes.
  std::size_t end = 0;
  for (int chars = 0; end < fingerprint.size() && chars < 8; ++chars) {
    ++end;
    while (end < fingerprint.size() && (static_cast<unsigned char>(fingerprint[end]) & 0xC0) == 0x80) ++end;
  }
  return std::string(url) + separator + "v=" + std::string(fingerprint.substr(0, end));
}

bool digest_matches(std::string_view digest, std::string_view expected) {
  if (digest == expected) return true;  // the everyday case, told by one comparison of bytes
  return core::iequals_ascii(digest, core::trim(expected));
}

}  // namespace patcher
