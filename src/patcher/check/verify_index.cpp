#include "patcher/check/verify_index.hpp"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/crypto.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "patcher/transfer/download.hpp"
#include "runtime/parallel.hpp"

namespace patcher {
namespace {

constexpr std::string_view kHeader = "talvex-verify-index 1\n";
constexpr std::string_view kTrailerTag = "end ";
constexpr std::uint64_t kMaxIndexBytes = 64ull << 20;
// An updated index is made in parts of this many records, on at most so many threads.
constexpr std::size_t kRecordsPerThread = 2048;
constexpr std::size_t kMaxTextThreads = 8;

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool is_digest(std::string_view text) {
  if (text.size() != 64) return false;
  bool all = true;
  for (const char c : text) all &= is_hex_digit(c);  // no early exit: the loop stays branch-free
  return all;
}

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

// The line breaks in `text`.
std::size_t line_count(std::string_view text) {
  std::size_t count = 0;
  for (const char* at = text.data(), *end = text.data() + text.size();; ++at, ++count) {
    at = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
    if (at == nullptr) return count;
  }
}

void append_record(std::string& out, std::string_view path, const FileStamp& stamp, std::string_view sha256) {
  append_number(out, stamp.size);
  append_number(out, stamp.mtime_ns);
  append_number(out, stamp.ctime_ns);
  append_number(out, stamp.inode);
  out += sha256;
  out += ' ';
  out += path;
  out += '\n';
}

// The bytes a record line of this path takes at most.
std::size_t record_bytes(std::string_view path) { return path.size() + 64 + 4 * 21 + 2; }

// The last line, which vouches for the count of records and for every byte before it.
std::string trailer(std::size_t count, std::string_view digest_hex) {
  return std::string(kTrailerTag) + std::to_string(count) + ' ' + std::string(digest_hex) + '\n';
}

}  // namespace

VerifyIndex VerifyIndex::load(const fs::path& install_dir) {
  // The time is taken before the text: an index replaced in between is then taken for older than
  // it is, which only has more files read again.
  const fs::path path = install_dir / kVerifyIndexFile;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  VerifyIndex unusable;  // stands for the file as it is, so that a check's memory can build on it
  unusable.loaded_from_ = stamp_from(st);
  auto mapped = core::MappedFile::open(path, kMaxIndexBytes);
  if (!mapped) return unusable;
  VerifyIndex index;
  index.written_ns_ = timespec_ns(st.st_mtim);
  index.loaded_from_ = stamp_from(st);
  index.mapped_ = std::move(mapped).value();
  if (!index.read_entries(index.mapped_.bytes())) return unusable;
  return index;
}

std::optional<VerifyIndex> VerifyIndex::parse(std::string text, std::int64_t written_ns) {
  VerifyIndex index;
  index.written_ns_ = written_ns;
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
  if (space == std::string_view::npos || !count) return false;
  const std::string_view body = text.substr(kHeader.size(), trailer_at - kHeader.size());
  constexpr std::size_t kShortestRecord = 74;  // four one-digit numbers, a digest, a one-byte path
  if (*count > body.size() / kShortestRecord || line_count(body) != *count) return false;

  // The checksum is computed on a thread of its own while the lines are read in parts, each part
  // into its own slots.
  bool checksum_matches = false;
  std::jthread checksum([&]() noexcept {
    // Out of memory: no index.
    checksum_matches = runtime::caught([&] { return trailer.substr(space + 1) == core::sha256_hex(text.substr(0, trailer_at)); })
                           .value_or(false);
  });
  const std::size_t parts = runtime::useful_threads(*count, kRecordsPerThread, kMaxTextThreads);
  std::vector<std::size_t> starts{0}, first_line{0};
  for (std::size_t part = 1; part < parts; ++part) {
    const std::size_t from = std::max(starts.back(), body.size() * part / parts);
    const std::size_t line_end = body.find('\n', from);
    if (line_end == std::string_view::npos || line_end + 1 >= body.size()) break;
    first_line.push_back(first_line.back() + line_count(body.substr(starts.back(), line_end + 1 - starts.back())));
    starts.push_back(line_end + 1);
  }
  starts.push_back(body.size());
  records_.resize(*count);
  std::vector<std::uint8_t> part_ok(starts.size() - 1);
  const auto read_part = [&](std::size_t part) {
    std::string_view lines = body.substr(starts[part], starts[part + 1] - starts[part]);
    for (std::size_t slot = first_line[part]; !lines.empty(); ++slot) {
      const std::size_t end = lines.find('\n');
      auto record = parse_record(lines.substr(0, end));
      if (!record) return;
      records_[slot] = Record{record->first, record->second, written_ns_, true};
      lines.remove_prefix(end + 1);
    }
    part_ok[part] = 1;
  };
  const bool read = runtime::parallel_for(part_ok.size(), part_ok.size(), read_part).ok();  // else: no index
  checksum.join();
  if (!read || !checksum_matches || std::find(part_ok.begin(), part_ok.end(), 0) != part_ok.end()) return false;
  table_ = core::NameTable(records_.size());
  const auto name_at = [this](std::size_t i) { return records_[i].path; };
  for (std::size_t i = 0; i < records_.size(); ++i) {
    if (!table_.insert(records_[i].path, i, name_at)) return false;  // a path twice
  }
  live_ = records_.size();
  return true;
}

std::optional<std::size_t> VerifyIndex::find_record(std::string_view relative) const {
  const auto at = table_.find(relative, [this](std::size_t i) { return records_[i].path; });
  if (!at || !records_[*at].live) return std::nullopt;
  return at;
}

const VerifyIndex::Record* VerifyIndex::find(std::string_view relative) const {
  const auto at = find_record(relative);
  return at ? &records_[*at] : nullptr;
}

void VerifyIndex::grow_table(std::size_t count) {
  if (count <= table_.capacity()) return;
  table_ = core::NameTable(std::max(count, 2 * table_.capacity()));
  const auto name_at = [this](std::size_t i) { return records_[i].path; };
  for (std::size_t i = 0; i < records_.size(); ++i) (void)table_.insert(records_[i].path, i, name_at);
}

std::optional<std::string_view> VerifyIndex::trusted_digest(std::string_view relative, const FileStamp& now) const {
  const Record* record = find(relative);
  if (record == nullptr || !(record->entry.stamp == now) || racily_clean(*record)) return std::nullopt;
  return record->entry.digest();
}

bool VerifyIndex::recordable(std::string_view relative, std::string_view sha256) {
  return storable_path(relative) && is_digest(sha256);
}

bool VerifyIndex::record(std::string relative, const FileStamp& stamp, std::string_view sha256,
                         std::optional<std::int64_t> known_since) {
  if (!recordable(relative, sha256)) {
    forget(relative);
    return false;
  }
  Entry entry{stamp, {}};
  std::copy(sha256.begin(), sha256.end(), entry.sha256.begin());
  const std::int64_t since = known_since.value_or(written_ns_);
  const auto name_at = [this](std::size_t i) { return records_[i].path; };
  if (const auto at = table_.find(relative, name_at)) {
    Record& known = records_[*at];
    if (known.live && known.entry.stamp == stamp && known.entry.digest() == sha256 && !racily_clean(known)) {
      return true;
    }
    live_ += known.live ? 0 : 1;
    known.entry = entry;
    known.known_since = since;
    known.live = true;
  } else {
    grow_table(records_.size() + 1);
    records_.push_back(Record{added_paths_.emplace_back(std::move(relative)), entry, since, true});
    (void)table_.insert(records_.back().path, records_.size() - 1, name_at);
    ++live_;
  }
  modified_ = true;
  return true;
}

void VerifyIndex::reserve(std::size_t entries) {
  records_.reserve(entries);
  grow_table(entries);
}

void VerifyIndex::forget(std::string_view relative) {
  const auto at = table_.find(relative, [this](std::size_t i) { return records_[i].path; });
  if (!at || !records_[*at].live) return;
  records_[*at].live = false;
  --live_;
  modified_ = true;
}

std::string VerifyIndex::serialize() const {
  std::size_t bytes = kHeader.size() + 128;
  for_each_entry([&bytes](std::string_view path, const Entry&) { bytes += record_bytes(path); });
  std::string text;
  text.reserve(bytes);
  text += kHeader;
  for_each_entry([&text](std::string_view path, const Entry& entry) { append_record(text, path, entry.stamp, entry.digest()); });
  text += trailer(live_, core::sha256_hex(text));
  return text;
}

bool VerifyIndex::changed_by(const CheckedFile& file) const {
  const Record* record = find(file.path);
  switch (file.outcome) {
    case CheckedFile::Outcome::gone: return record != nullptr;
    case CheckedFile::Outcome::hashed:
      if (!recordable(file.path, file.sha256)) return record != nullptr;
      // A racily clean entry read again is saved again: the newer index then vouches for it.
      return record == nullptr || !(record->entry.stamp == file.stamp) || record->entry.digest() != file.sha256 ||
             racily_clean(*record);
    case CheckedFile::Outcome::kept: return false;
  }
  return false;
}

void VerifyIndex::remember(std::size_t count, const std::function<CheckedFile(std::size_t)>& checked,
                           std::int64_t known_since) {
  std::size_t hashed = 0;
  for (std::size_t i = 0; i < count; ++i) hashed += checked(i).outcome == CheckedFile::Outcome::hashed ? 1 : 0;
  if (hashed > 0) reserve(records_.size() + hashed);
  for (std::size_t i = 0; i < count; ++i) {
    const CheckedFile file = checked(i);
    if (file.outcome == CheckedFile::Outcome::gone) forget(file.path);
    if (file.outcome == CheckedFile::Outcome::hashed) (void)record(std::string(file.path), file.stamp, file.sha256, known_since);
  }
}

VerifyIndex::Update::Update(const VerifyIndex& index, std::size_t pieces)
    : index_(index), pieces_(pieces), lines_(pieces), taken_(index.records_.size()) {}

void VerifyIndex::Update::add(std::size_t piece, const CheckedFile& file) {
  const auto at = index_.find_record(file.path);
  if (at) taken_[*at] = 1;  // files are distinct: no two pieces write one byte
  const Entry* entry = at ? &index_.records_[*at].entry : nullptr;
  if (file.outcome == CheckedFile::Outcome::hashed && recordable(file.path, file.sha256)) {
    append_record(pieces_[piece], file.path, file.stamp, file.sha256);
    ++lines_[piece];
  } else if (file.outcome == CheckedFile::Outcome::kept && entry != nullptr) {
    append_record(pieces_[piece], file.path, entry->stamp, entry->digest());
    ++lines_[piece];
  }
}

std::vector<std::string> VerifyIndex::Update::finish() {
  std::vector<std::string> text;
  text.reserve(pieces_.size() + 3);
  text.emplace_back(kHeader);
  std::move(pieces_.begin(), pieces_.end(), std::back_inserter(text));
  std::size_t lines = 0;
  for (const std::size_t piece_lines : lines_) lines += piece_lines;
  std::string& others = text.emplace_back();  // entries of files the check did not look at stay
  for (std::size_t i = 0; i < index_.records_.size(); ++i) {
    const Record& record = index_.records_[i];
    if (!record.live || taken_[i] != 0) continue;
    append_record(others, record.path, record.entry.stamp, record.entry.digest());
    ++lines;
  }
  core::Sha256 hasher;
  for (const std::string& piece : text) hasher.update(piece);
  const auto digest = hasher.finish();
  text.push_back(trailer(lines, core::hex_lower(digest.data(), digest.size())));
  return text;
}

std::optional<std::vector<std::string>> VerifyIndex::text_after(
    std::size_t count, const std::function<CheckedFile(std::size_t)>& checked) const {
  // Most checks change nothing: that is found out before anything is built.
  bool modified = false;
  for (std::size_t i = 0; i < count && !modified; ++i) modified = changed_by(checked(i));
  if (!modified) return std::nullopt;
  // Which checked paths are given for the first time, in one pass; the lines are then made in
  // parts on several threads.
  core::NameTable seen(count);
  const auto checked_path = [&checked](std::size_t i) { return checked(i).path; };
  std::vector<bool> first(count);
  for (std::size_t i = 0; i < count; ++i) first[i] = seen.insert(checked(i).path, i, checked_path);
  const std::size_t parts = runtime::useful_threads(count, kRecordsPerThread, kMaxTextThreads);
  Update update(*this, parts);
  const auto add_part = [&](std::size_t part) {
    for (std::size_t i = count * part / parts, end = count * (part + 1) / parts; i < end; ++i) {
      if (first[i]) update.add(part, checked(i));
    }
  };
  if (auto added = runtime::parallel_for(parts, parts, add_part); !added) throw std::runtime_error(added.error());
  return update.finish();
}

core::Result<void, PatcherError> VerifyIndex::save(const fs::path& install_dir) const {
  return write_bytes_atomic_blocking(install_dir / kVerifyIndexFile, serialize());
}

core::Result<void, PatcherError> VerifyIndex::save_text(const fs::path& install_dir, const std::vector<std::string>& pieces) {
  const std::vector<std::string_view> views(pieces.begin(), pieces.end());
  return write_bytes_atomic_blocking(install_dir / kVerifyIndexFile, views);
}

namespace {

std::optional<FileStamp> index_file_stamp(const fs::path& install_dir) {
  struct stat st {};
  if (::stat((install_dir / kVerifyIndexFile).c_str(), &st) != 0) return std::nullopt;
  return stamp_from(st);
}

std::string memory_key(const fs::path& install_dir) { return install_dir.lexically_normal().string(); }

}  // namespace

VerifyIndex VerifyIndexMemory::take(const fs::path& install_dir) {
  std::optional<VerifyIndex> held;
  {
    std::lock_guard lock(mutex_);
    if (auto it = held_.find(memory_key(install_dir)); it != held_.end()) {
      held.emplace(std::move(it->second));
      held_.erase(it);
    }
  }
  if (held && held->loaded_from() == index_file_stamp(install_dir)) return std::move(*held);
  return VerifyIndex::load(install_dir);
}

void VerifyIndexMemory::keep(const fs::path& install_dir, VerifyIndex index) {
  if (index.loaded_from() != index_file_stamp(install_dir)) return;
  std::lock_guard lock(mutex_);
  held_.insert_or_assign(memory_key(install_dir), std::move(index));
}

VerifyIndexMemory& process_verify_indexes() {
  static VerifyIndexMemory memory;
  return memory;
}

core::Result<void, PatcherError> record_written_files(const fs::path& install_dir, const std::vector<WrittenFile>& files) {
  if (files.empty()) return {};
  VerifyIndex index = VerifyIndex::load(install_dir);
  index.reserve(index.size() + files.size());
  for (const WrittenFile& file : files) (void)index.record(file.relative, file.stamp, file.sha256);
  if (!index.modified()) return {};
  return index.save(install_dir);
}

}  // namespace patcher
