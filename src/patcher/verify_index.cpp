#include "patcher/verify_index.hpp"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>

#include "core/crypto.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "patcher/download.hpp"

namespace patcher {
namespace {

constexpr std::string_view kHeader = "talvex-verify-index 1\n";
constexpr std::string_view kTrailerTag = "end ";
constexpr std::uint64_t kMaxIndexBytes = 64ull << 20;

std::int64_t to_ns(const struct timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

bool is_digest(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool storable_path(std::string_view path) {
  return !path.empty() && path.find('\n') == std::string_view::npos && path.find('\0') == std::string_view::npos;
}

// Splits off the text up to the next space; none when there is no space.
std::optional<std::string_view> take_field(std::string_view& line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view field = line.substr(0, space);
  line.remove_prefix(space + 1);
  return field;
}

template <class Int>
bool parse_number(std::optional<std::string_view> field, Int& out) {
  const auto value = field ? core::parse_whole_number<Int>(*field) : std::nullopt;
  if (!value) return false;
  out = *value;
  return true;
}

std::optional<std::pair<std::string, VerifyIndex::Entry>> parse_record(std::string_view line) {
  VerifyIndex::Entry entry;
  if (!parse_number(take_field(line), entry.stamp.size) || !parse_number(take_field(line), entry.stamp.mtime_ns) ||
      !parse_number(take_field(line), entry.stamp.ctime_ns) || !parse_number(take_field(line), entry.stamp.inode)) {
    return std::nullopt;
  }
  auto digest = take_field(line);
  if (!digest || !is_digest(*digest) || !storable_path(line)) return std::nullopt;
  entry.sha256 = std::string(*digest);
  return std::pair{std::string(line), std::move(entry)};
}

}  // namespace

FileStamp stamp_from(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_size), to_ns(st.st_mtim), to_ns(st.st_ctim),
          static_cast<std::uint64_t>(st.st_ino)};
}

core::Result<FileStamp, std::string> stamp_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return core::fail(core::os_error_text(errno));
  return stamp_from(st);
}

std::int64_t wall_clock_ns() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return to_ns(now);
}

bool stamp_predates(const FileStamp& stamp, std::int64_t read_started_ns) {
  const std::int64_t settled_before = read_started_ns - kStampSettleNs;
  return stamp.mtime_ns < settled_before && stamp.ctime_ns < settled_before;
}

VerifyIndex VerifyIndex::load(const fs::path& install_dir) {
  const fs::path file = install_dir / kVerifyIndexFile;
  auto meta = core::metadata(file);
  if (!meta || !meta->is_file || meta->size > kMaxIndexBytes) return {};
  auto text = core::read_file(file);
  if (!text || text->size() > kMaxIndexBytes) return {};
  return parse(*text).value_or(VerifyIndex{});
}

std::optional<VerifyIndex> VerifyIndex::parse(std::string_view text) {
  if (!text.starts_with(kHeader) || !text.ends_with('\n')) return std::nullopt;
  // The trailer is the last line; it vouches for the count and every byte before it.
  const std::size_t trailer_at = text.rfind('\n', text.size() - 2) + 1;
  if (trailer_at < kHeader.size()) return std::nullopt;
  std::string_view trailer = text.substr(trailer_at, text.size() - trailer_at - 1);
  if (!trailer.starts_with(kTrailerTag)) return std::nullopt;
  trailer.remove_prefix(kTrailerTag.size());
  std::size_t count = 0;
  if (!parse_number(take_field(trailer), count) || trailer != core::sha256_hex(text.substr(0, trailer_at))) {
    return std::nullopt;
  }

  VerifyIndex index;
  std::string_view body = text.substr(kHeader.size(), trailer_at - kHeader.size());
  constexpr std::size_t kShortestRecord = 74;  // four one-digit numbers, a digest, a one-byte path
  if (count > body.size() / kShortestRecord) return std::nullopt;
  index.entries_.reserve(count);
  while (!body.empty()) {
    const std::size_t end = body.find('\n');
    auto record = parse_record(body.substr(0, end));
    if (!record || !index.entries_.emplace(std::move(*record)).second) return std::nullopt;
    body.remove_prefix(end + 1);
  }
  if (index.entries_.size() != count) return std::nullopt;
  return index;
}

std::optional<std::string_view> VerifyIndex::trusted_digest(const std::string& relative, const FileStamp& now) const {
  auto it = entries_.find(relative);
  if (it == entries_.end() || !(it->second.stamp == now)) return std::nullopt;
  return std::string_view(it->second.sha256);
}

bool VerifyIndex::record(std::string relative, const FileStamp& stamp, std::string sha256, std::int64_t read_started_ns) {
  if (!storable_path(relative) || !is_digest(sha256) || !stamp_predates(stamp, read_started_ns)) {
    forget(relative);
    return false;
  }
  const auto it = entries_.find(relative);
  if (it != entries_.end() && it->second.stamp == stamp && it->second.sha256 == sha256) return true;
  entries_.insert_or_assign(std::move(relative), Entry{stamp, std::move(sha256)});
  modified_ = true;
  return true;
}

void VerifyIndex::forget(const std::string& relative) {
  if (entries_.erase(relative) > 0) modified_ = true;
}

std::string VerifyIndex::serialize() const {
  std::vector<const std::pair<const std::string, Entry>*> sorted;
  sorted.reserve(entries_.size());
  for (const auto& item : entries_) sorted.push_back(&item);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::string text(kHeader);
  for (const auto* item : sorted) {
    const FileStamp& s = item->second.stamp;
    text += std::to_string(s.size) + ' ' + std::to_string(s.mtime_ns) + ' ' + std::to_string(s.ctime_ns) + ' ' +
            std::to_string(s.inode) + ' ' + item->second.sha256 + ' ' + item->first + '\n';
  }
  const std::string digest = core::sha256_hex(text);
  text += std::string(kTrailerTag) + std::to_string(entries_.size()) + ' ' + digest + '\n';
  return text;
}

core::Result<void, PatcherError> VerifyIndex::save(const fs::path& install_dir) const {
  return write_bytes_atomic_blocking(install_dir / kVerifyIndexFile, serialize());
}

}  // namespace patcher
