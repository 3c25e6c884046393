// The verify index: one file in the installation folder that remembers, per installed file, what
// stat said about it (size, modification and change time in nanoseconds, inode) when its SHA-256
// was last computed. A later check trusts the recorded digest only while every one of those fields
// is unchanged and the file's times lie before the index's own modification time, and hashes the
// file again otherwise: a file changed in the same clock tick as it was recorded may keep its times
// (file systems keep coarse ones), and such a file is told by times no older than the index.
//
// Text format, one record per line in no particular order, paths relative to the installation folder:
//   talvex-verify-index 1
//   SIZE MTIME_NS CTIME_NS INODE SHA256 PATH
//   end COUNT SHA256-OF-EVERYTHING-ABOVE
// A missing, foreign-version, truncated or otherwise damaged file counts as no index at all.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs.hpp"
#include "core/name_table.hpp"
#include "core/result.hpp"
#include "patcher/files/file_stamp.hpp"
#include "patcher/manifest/models.hpp"

namespace patcher {

namespace fs = std::filesystem;

inline constexpr std::string_view kVerifyIndexFile = ".verify_index";

// What one check learnt about a file, as the index takes it.
struct CheckedFile {
  enum class Outcome : std::uint8_t {
    gone,    // no such file: its entry goes
    hashed,  // its digest is known from reading it: recorded anew
    kept,    // not read (vouched for, or not wanted): its entry stays as it is
  };
  std::string_view path;
  Outcome outcome = Outcome::kept;
  FileStamp stamp;
  std::string_view sha256;
};

class VerifyIndex {
 public:
  struct Entry {
    FileStamp stamp;
    std::array<char, 64> sha256;  // lower-case hex
    std::string_view digest() const { return {sha256.data(), sha256.size()}; }
  };

  VerifyIndex() = default;
  // Entries point into the index's own text: an index moves, it is not copied.
  VerifyIndex(VerifyIndex&&) noexcept = default;
  VerifyIndex& operator=(VerifyIndex&&) noexcept = default;
  VerifyIndex(const VerifyIndex&) = delete;
  VerifyIndex& operator=(const VerifyIndex&) = delete;

  // The installation's index; empty when there is none or it cannot be used.
  static VerifyIndex load(const fs::path& install_dir);
  // The index held in `text`, written at `written_ns` (an index never written trusts its entries
  // by their stamps alone); none when it is of another version or damaged.
  static std::optional<VerifyIndex> parse(std::string text, std::int64_t written_ns = kNeverWritten);
  static constexpr std::int64_t kNeverWritten = INT64_MAX;

  // The recorded digest when the entry exists, its stamp equals `now` in every field and its times
  // lie before the index was written. Safe to call from several threads while nothing records or
  // forgets.
  std::optional<std::string_view> trusted_digest(std::string_view relative, const FileStamp& now) const;
  // Whether an entry exists for the path, whatever its stamp. Thread-safe like trusted_digest.
  bool has_entry(std::string_view relative) const { return find(relative) != nullptr; }

  // Records the digest of a file with this stamp; skipped (false) when the path cannot be stored
  // (empty, a line break) or the digest is not one. The digest is vouched for as of `known_since`
  // (a time on the file system's clock no later than the read): a file whose times are not before
  // it may have changed since without its stamp showing it. By default the index's own time.
  bool record(std::string relative, const FileStamp& stamp, std::string_view sha256,
              std::optional<std::int64_t> known_since = std::nullopt);
  void forget(std::string_view relative);
  // Room for this many entries in all, so that recording a whole check rehashes nothing.
  void reserve(std::size_t entries);
  std::size_t size() const { return live_; }
  // Whether record or forget changed anything since the index was loaded or parsed.
  bool modified() const { return modified_; }
  // The stamp of the file the index was loaded from (of a damaged one too); none when there was
  // none or the index was not loaded.
  const std::optional<FileStamp>& loaded_from() const { return loaded_from_; }
  // Takes what a check found of `count` files (`checked(i)` tells of the i-th) into the index in
  // memory, their digests vouched for as of `known_since`: what was hashed is recorded, what is
  // gone forgotten, the rest stays.
  void remember(std::size_t count, const std::function<CheckedFile(std::size_t)>& checked, std::int64_t known_since);

  // Whether `record` would keep this digest rather than drop it.
  static bool recordable(std::string_view relative, std::string_view sha256);

  // Whether taking what a check found of this file changes the index.
  bool changed_by(const CheckedFile& file) const;

  // The text of this index after a check, made in pieces by several threads at once, each adding
  // the files of its own piece (a file in one piece only, once): entries of the checked files as
  // the check found them, every other entry as it was. The same index as recording the check and
  // serializing, without building the entries first. The index must outlive it.
  class Update {
   public:
    Update(const VerifyIndex& index, std::size_t pieces);
    // Takes what the check found of a file into `piece`; one thread per piece at a time.
    void add(std::size_t piece, const CheckedFile& file);
    // The whole text, in pieces to be written one after the other; the update is used up.
    std::vector<std::string> finish();

   private:
    const VerifyIndex& index_;
    std::vector<std::string> pieces_;
    std::vector<std::size_t> lines_;
    std::vector<std::uint8_t> taken_;  // per record of the index: a piece took its file
  };

  // The text of this index after a check of `count` files (`checked(i)` tells of the i-th, from
  // several threads at once; a path given twice counts the first time); none when the check
  // changes nothing.
  std::optional<std::vector<std::string>> text_after(std::size_t count,
                                                     const std::function<CheckedFile(std::size_t)>& checked) const;

  std::string serialize() const;
  // Replaces the installation's index atomically.
  core::Result<void, PatcherError> save(const fs::path& install_dir) const;
  // The same with an index text given in pieces (an Update's).
  static core::Result<void, PatcherError> save_text(const fs::path& install_dir, const std::vector<std::string>& pieces);

 private:
  // Reads the records of `text` (the index's own mapping or string); false when it is damaged.
  bool read_entries(std::string_view text);

  struct Record {
    std::string_view path;
    Entry entry;
    std::int64_t known_since;  // the file's times must lie before this for the digest to count
    bool live;                 // false: forgotten (the path stays in the table; recording it again revives it)
  };
  const Record* find(std::string_view relative) const;
  // Whether the record's times leave open a change the stamp does not show.
  static bool racily_clean(const Record& record) {
    return record.entry.stamp.mtime_ns >= record.known_since || record.entry.stamp.ctime_ns >= record.known_since;
  }
  std::optional<std::size_t> find_record(std::string_view relative) const;  // a live one
  // Makes the table take `count` records without slowing down.
  void grow_table(std::size_t count);
  template <class Visit>
  void for_each_entry(const Visit& visit) const {
    for (const Record& record : records_) {
      if (record.live) visit(record.path, record.entry);
    }
  }

  core::MappedFile mapped_;  // the loaded file, or
  std::string owned_;        // the parsed text: the paths of the entries read point into one of them
  std::deque<std::string> added_paths_;  // the paths of entries recorded since (stable addresses)
  std::vector<Record> records_;          // found by path through the table
  core::NameTable table_;
  std::size_t live_ = 0;
  std::int64_t written_ns_ = kNeverWritten;  // the loaded file's modification time
  std::optional<FileStamp> loaded_from_;
  bool modified_ = false;
};

// The verify indexes this process holds, one per installation folder: its memory of digests. Each
// is the index as loaded with what the checks since hashed and have not saved; the update check,
// which saves nothing, and the update run's check after it thus read each unchanged file once. A
// held index serves while the file on disk is still the one it was loaded from (or there still is
// none); otherwise, as when none is held, the file is loaded afresh.
class VerifyIndexMemory {
 public:
  // The installation's index, taken out of the memory: a check has it to itself.
  VerifyIndex take(const fs::path& install_dir);
  // Gives an index back for the next check of the installation. An index that was saved since it
  // was loaded is not kept: loading the saved file knows as much, with a later time to trust.
  void keep(const fs::path& install_dir, VerifyIndex index);

 private:
  std::mutex mutex_;
  std::map<std::string, VerifyIndex, std::less<>> held_;
};

// The memory the checks and update runs of this process share.
VerifyIndexMemory& process_verify_indexes();

// A file an install wrote and verified: what the index is to vouch for from now on.
struct WrittenFile {
  std::string relative;  // below the installation folder
  FileStamp stamp;       // after it got its name
  std::string sha256;
};
// Adds the files to the installation's index and saves it, so that the next check need not read
// them again.
core::Result<void, PatcherError> record_written_files(const fs::path& install_dir, const std::vector<WrittenFile>& files);

}  // namespace patcher
