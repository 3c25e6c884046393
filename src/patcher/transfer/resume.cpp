#include "patcher/transfer/resume.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "core/json.hpp"
#include "patcher/files/blocking.hpp"
#include "patcher/transfer/download.hpp"
#include "patcher/transfer/partial_file.hpp"

namespace patcher {
namespace {

constexpr int kRecordVersion = 1;
constexpr std::uint64_t kMaxRecordBytes = 64 * 1024;
constexpr std::string_view kRecordSuffix = ".resume";

std::optional<std::uint64_t> parse_u64(std::string_view text) { return core::parse_whole_number<std::uint64_t>(text); }

struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;  // "*" when the server does not say
};

// "bytes FIRST-LAST/TOTAL" or "bytes FIRST-LAST/*".
std::optional<ContentRange> parse_content_range(std::string_view text) {
  if (!text.starts_with("bytes ")) return std::nullopt;
  text.remove_prefix(6);
  const std::size_t dash = text.find('-');
  const std::size_t slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  auto first = parse_u64(text.substr(0, dash));
  auto last = parse_u64(text.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange range{*first, *last, std::nullopt};
  const std::string_view total = text.substr(slash + 1);
  if (total != "*") {
    range.total = parse_u64(total);
    if (!range.total || *range.total <= *last) return std::nullopt;
  }
  return range;
}

// The text of the regular file at `path` when it holds at most `max_bytes`.
std::optional<std::string> read_small_regular_file(const fs::path& path, std::uint64_t max_bytes) {
  auto fd = open_regular_file(path, O_RDONLY);
  if (!fd) return std::nullopt;
  std::string text;
  char block[4096];
  for (;;) {
    const ssize_t n = ::read(*fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(*fd);
      if (n == 0) return text;
      return std::nullopt;
    }
    text.append(block, static_cast<std::size_t>(n));
  }
}

// A validator goes back to the server as a header value: a record whose validator holds a control
// character (a line break would end the header) is not used.
bool is_sendable_validator(std::string_view validator) {
  return !validator.empty() && std::none_of(validator.begin(), validator.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7f;
  });
}

}  // namespace

fs::path resume_record_path(const fs::path& partial) { return partial.string() + std::string(kRecordSuffix); }

std::optional<ResumeRecord> read_resume_record(const fs::path& partial) {
  auto text = read_small_regular_file(resume_record_path(partial), kMaxRecordBytes);
  if (!text) return std::nullopt;
  auto doc = core::parse_json_strict(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto version = doc->find("version");
  if (version == doc->end() || !version->is_number_integer() || version->get<int>() != kRecordVersion) {
    return std::nullopt;
  }
  ResumeRecord record;
  for (auto [key, out] : {std::pair{"url", &record.url}, std::pair{"sha256", &record.sha256},
                          std::pair{"validator", &record.validator}}) {
    const auto it = doc->find(key);
    if (it == doc->end() || !it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  return record;
}

core::Result<void, PatcherError> write_resume_record(const fs::path& partial, const ResumeRecord& record) {
  core::Json doc = core::Json::object();
  doc["version"] = kRecordVersion;
  doc["url"] = record.url;
  doc["sha256"] = record.sha256;
  doc["validator"] = record.validator;
  return write_bytes_atomic_blocking(resume_record_path(partial), core::to_json_compact(doc));
}

void discard_partial(const fs::path& partial) {
  (void)core::remove_whatever_is_at(partial);
  (void)core::remove_whatever_is_at(resume_record_path(partial));
}

void discard_partials_except(const fs::path& folder, const std::vector<fs::path>& keep) {
  auto entries = core::list_dir(folder);
  if (!entries) return;
  for (const auto& entry : *entries) {
    if (!entry.meta.is_file) continue;
    std::string_view partial = entry.name;
    if (partial.ends_with(kRecordSuffix)) partial.remove_suffix(kRecordSuffix.size());
    if (!partial.ends_with(kTempSuffix)) continue;
    const bool kept = std::any_of(keep.begin(), keep.end(), [&](const fs::path& k) { return k == folder / partial; });
    if (!kept) (void)core::remove_file(entry.path);
  }
}

runtime::Task<void> discard_partial_async(runtime::Runtime& rt, fs::path partial) {
  auto work = [&partial] { discard_partial(partial); };
  (void)co_await offload_async(rt, std::move(work));
}

std::string resume_validator(const http::ResponseHead& head) {
  if (auto etag = head.header("ETag"); etag && !etag->empty() && !etag->starts_with("W/")) return *etag;
  if (auto modified = head.header("Last-Modified"); modified && !modified->empty()) return *modified;
  return {};
}

ResumePlan plan_resume(const fs::path& partial, std::string_view url, std::string_view sha256,
                       std::uint64_t expected_size) {
  const auto record = read_resume_record(partial);
  const auto have = regular_file_size(partial);
  if (record && record->url == url && digest_matches(record->sha256, sha256) && is_sendable_validator(record->validator) && have &&
      *have > 0 && *have <= expected_size) {
    return {*have, record->validator, *have == expected_size};
  }
  ResumePlan from_zero;
  // Whatever lies at either name, a link (dangling or not) included.
  from_zero.discard = core::symlink_metadata(partial).ok() || core::symlink_metadata(resume_record_path(partial)).ok();
  return from_zero;
}

http::Headers resume_headers(const ResumePlan& plan) {
  if (plan.offset == 0) return {};
  return {{"Range", "bytes=" + std::to_string(plan.offset) + "-"}, {"If-Range", plan.validator}};
}

ResumeAnswer classify_resume_answer(const ResumePlan& plan, const http::ResponseHead& head,
                                    std::uint64_t expected_size) {
  if (head.status == 200) return ResumeAnswer::WholeBody;
  if (plan.offset == 0) return ResumeAnswer::NotResumable;
  if (head.status == 416) return ResumeAnswer::RetryFromZero;
  if (head.status != 206) return ResumeAnswer::NotResumable;
  const auto value = head.header("Content-Range");
  const auto range = value ? parse_content_range(*value) : std::nullopt;
  const bool rest = range && range->first == plan.offset && range->last + 1 == expected_size &&
                    range->total.value_or(expected_size) == expected_size;
  return rest ? ResumeAnswer::Append : ResumeAnswer::RetryFromZero;
}

}  // namespace patcher
