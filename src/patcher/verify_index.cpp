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

// Lower case only: digests are compared as text elsewhere, so the same hash in upper case would
// count as a different one.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool is_digest(std::string_view text) {
  if (text.size() != 64) return false;
  bool all = true;
  for (const char c : text) all &= is_hex_digit(c);  // no early exit: the loop stays branch-free
  return all;
}

// A line break would cut the record in two. Spaces are fine, because the path is the last field
// and parse_record takes the rest of the line for it.
bool storable_path(std::string_view path) {
  return !path.empty() && path.find('\n') == std::string_view::npos && path.find('\0') == std::string_view::npos;
}

// Reads one decimal field and the space after it; false when the field is not a whole number.
template <class Int>
bool take_number(const char*& at, const char* end, Int& out) {
  const auto [next, ec] = std::from_chars(at, end, out);
  if (ec != std::errc() || next == at || next == end || *next != ' ') return false;
  at = next + 1;
  return true;
}

// One record line (without its line break): the path and the entry; none when it is malformed.
std::optional<std::pair<std::string_view, VerifyIndex::Entry>> parse_record(std::string_view line) {
  VerifyIndex::Entry entry{};
  const char* at = line.data();
  const char* end = line.data() + line.size();
  if (!take_number(at, end, entry.stamp.size) || !take_number(at, end, entry.stamp.mtime_ns) ||
      !take_number(at, end, entry.stamp.ctime_ns) || !take_number(at, end, entry.stamp.inode)) {
    return std::nullopt;
  }
  if (end - at < 66 || at[64] != ' ') return std::nullopt;  // a digest, a space, at least one path byte
  const std::string_view digest(at, 64);
  const std::string_view path(at + 65, static_cast<std::size_t>(end - at - 65));
  if (!is_digest(digest) || !storable_path(path)) return std::nullopt;
  std::copy(digest.begin(), digest.end(), entry.sha256.begin());
  return std::pair{path, entry};
}

void append_number(std::string& out, std::int64_t value) {
  // The longest values, 18446744073709551615 and -9223372036854775808, take 20 characters, so 24
  // leave to_chars no way to fail and ec needs no test.
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
  out += ' ';
}

void append_number(std::string& out, std::uint64_t value) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
  out += ' ';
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
  // With a read started at 10 s the limit is 8 s: a file last changed at 7.9 s passes, one changed
  // at exactly 8 s does not. Both times must pass, since a program can set mtime back, while ctime
  // moves with that very call.
  const std::int64_t settled_before = read_started_ns - kStampSettleNs;
  return stamp.mtime_ns < settled_before && stamp.ctime_ns < settled_before;
}

VerifyIndex VerifyIndex::load(const fs::path& install_dir) {
  auto mapped = core::MappedFile::open(install_dir / kVerifyIndexFile, kMaxIndexBytes);
  if (!mapped) return {};
  VerifyIndex index;
  index.mapped_ = std::move(mapped).value();
  if (!index.read_entries(index.mapped_.bytes())) return {};
  return index;
}

std::optional<VerifyIndex> VerifyIndex::parse(std::string text) {
  VerifyIndex index;
  index.owned_ = std::move(text);
  if (!index.read_entries(index.owned_)) return std::nullopt;
  return index;
}

bool VerifyIndex::read_entries(std::string_view text) {
  if (!text.starts_with(kHeader) || !text.ends_with('\n')) return false;
  // The trailer is the last line; it vouches for the count and every byte before it.
  const std::size_t trailer_at = text.rfind('\n', text.size() - 2) + 1;
  if (trailer_at < kHeader.size()) return false;
  std::string_view trailer = text.substr(trailer_at, text.size() - trailer_at - 1);
  if (!trailer.starts_with(kTrailerTag)) return false;
  trailer.remove_prefix(kTrailerTag.size());
  const std::size_t space = trailer.find(' ');
  const auto count = core::parse_whole_number<std::size_t>(trailer.substr(0, space));
  if (space == std::string_view::npos || !count || trailer.substr(space + 1) != core::sha256_hex(text.substr(0, trailer_at))) {
    return false;
  }

  std::string_view body = text.substr(kHeader.size(), trailer_at - kHeader.size());
  constexpr std::size_t kShortestRecord = 74;  // four one-digit numbers, a digest, a one-byte path
  if (*count > body.size() / kShortestRecord) return false;
  entries_.reserve(*count);
  while (!body.empty()) {
    const std::size_t end = body.find('\n');
    auto record = parse_record(body.substr(0, end));
    if (!record || !entries_.emplace(*record).second) return false;
    body.remove_prefix(end + 1);
  }
  if (entries_.size() != *count) return false;
  return true;
}

std::optional<std::string_view> VerifyIndex::trusted_digest(std::string_view relative, const FileStamp& now) const {
  auto it = entries_.find(relative);
  if (it == entries_.end() || !(it->second.stamp == now)) return std::nullopt;
  return it->second.digest();
}

bool VerifyIndex::record(std::string relative, const FileStamp& stamp, std::string_view sha256,
                         std::int64_t read_started_ns) {
  if (!storable_path(relative) || !is_digest(sha256) || !stamp_predates(stamp, read_started_ns)) {
    forget(relative);
    return false;
  }
  Entry entry{stamp, {}};
  std::copy(sha256.begin(), sha256.end(), entry.sha256.begin());
  if (const auto it = entries_.find(relative); it != entries_.end()) {
    if (it->second.stamp == stamp && it->second.digest() == sha256) return true;
    it->second = entry;
  } else {
    entries_.emplace(added_paths_.emplace_back(std::move(relative)), entry);
  }
  modified_ = true;
  return true;
}

void VerifyIndex::reserve(std::size_t entries) { entries_.reserve(entries); }

void VerifyIndex::forget(std::string_view relative) {
  if (entries_.erase(relative) > 0) modified_ = true;
}

std::string VerifyIndex::serialize() const {
  std::size_t bytes = kHeader.size() + 128;
  for (const auto& [path, entry] : entries_) bytes += path.size() + 64 + 4 * 21;
  std::string text;
  text.reserve(bytes);
  text += kHeader;
  for (const auto& [path, entry] : entries_) {  // in no particular order: a reader wants none
    append_number(text, entry.stamp.size);
    append_number(text, entry.stamp.mtime_ns);
    append_number(text, entry.stamp.ctime_ns);
    append_number(text, entry.stamp.inode);
    text += entry.digest();
    text += ' ';
    text += path;
    text += '\n';
  }
  const std::string digest = core::sha256_hex(text);
  text += std::string(kTrailerTag) + std::to_string(entries_.size()) + ' ' + digest + '\n';
  return text;
}

core::Result<void, PatcherError> VerifyIndex::save(const fs::path& install_dir) const {
  return write_bytes_atomic_blocking(install_dir / kVerifyIndexFile, serialize());
}

}  // namespace patcher
