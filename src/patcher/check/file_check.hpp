// The check of installed files against what they should be: one open and one read per file,
// hashed on several threads, with the verify index standing in for the read of every file whose
// stat fields are unchanged. Reports the file being checked and how many are done.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "patcher/check/verify_index.hpp"

namespace patcher {

namespace fs = std::filesystem;

struct FileCheck {
  std::string_view relative;                   // below the checked folder; the caller keeps the text
  std::optional<std::uint64_t> expected_size;  // a file of another size is not read at all
  bool hash = true;                            // false: only its stamp is wanted
};

// A SHA-256 in lower-case hex, held inline: a check keeps one per file and allocates none.
class HexDigest {
 public:
  HexDigest() = default;
  // From the 64 characters of a hex digest; text of another length leaves it empty.
  explicit HexDigest(std::string_view hex);
  static HexDigest of(const std::array<std::uint8_t, 32>& bytes);

  bool empty() const { return !set_; }
  std::string_view view() const { return set_ ? std::string_view(chars_.data(), chars_.size()) : std::string_view(); }
  operator std::string_view() const { return view(); }
  bool operator==(std::string_view other) const { return view() == other; }
  friend std::ostream& operator<<(std::ostream& out, const HexDigest& digest) { return out << digest.view(); }

 private:
  std::array<char, 64> chars_{};
  bool set_ = false;
};

struct FileState {
  bool present = false;            // the path names a file that could be opened
  FileStamp stamp;                 // taken before the read
  HexDigest sha256;                // empty when not hashed
  bool from_index = false;         // the index vouches for the digest: the file was not read
  std::string error;               // why an existing file could not be read
};

struct CheckProgress {
  std::size_t done = 0;
  std::size_t total = 0;
  std::string_view file;  // the file just checked
};
using CheckProgressFn = std::function<void(const CheckProgress&)>;

// Digests that stand in for reading a file while its stamp is as recorded. Both are called from
// several threads at once; the digest is held inline, so a vouched-for file allocates nothing.
struct KnownDigest {
  struct Found {
    HexDigest sha256;
    bool in_index = true;  // false: known from an earlier read, which the index is still to take
  };
  // The digest recorded for the file with this stamp; none: read it.
  std::function<std::optional<Found>(std::string_view relative, const FileStamp& stamp)> digest;
  // Whether anything is recorded for the file at all: a file without a record is read at once,
  // without the stat that would only have been compared. Unset: ask `digest` for every file.
  std::function<bool(std::string_view relative)> has_record;

  explicit operator bool() const { return static_cast<bool>(digest); }
};
// What the index vouches for.
KnownDigest known_from(const VerifyIndex& index);

// One file of a shared check, and where its state goes.
struct CheckSlot {
  const FileCheck* item;
  FileState* state;
};

// A check that several threads share: each thread that works on it takes runs of neighbouring
// files until none are left, so a thread that falls behind holds up nobody. `workers` is how many
// threads are expected to join (it sets the length of the runs). `progress` is called once per
// file, one call at a time, with `done` counting up from 1; it must not throw.
class SharedCheck {
 public:
  SharedCheck(const fs::path& root, std::vector<CheckSlot> slots, KnownDigest known, CheckProgressFn progress,
              std::size_t workers);
  ~SharedCheck();
  SharedCheck(const SharedCheck&) = delete;
  SharedCheck& operator=(const SharedCheck&) = delete;

  // Checks files on the calling thread until every file is taken (others may still be finishing).
  void work();

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

// Every slot's file on up to `parallel` threads, each state put where its slot says. `progress` is
// called once per file, one call at a time, with `done` counting up from 1; it must not throw. A
// worker that failed (memory ran out) gives the text of what it threw.
core::Result<void, std::string> check_slots(const fs::path& root, std::vector<CheckSlot> slots, const KnownDigest& known,
                                            std::size_t parallel, const CheckProgressFn& progress = {});

// Every item on up to `parallel` threads; states in the items' order. `progress` is called once
// per item, one call at a time, with `done` counting up from 1; it must not throw. A worker's
// failure is thrown here, on the calling thread, as std::runtime_error.
std::vector<FileState> check_files(const fs::path& root, const std::vector<FileCheck>& items,
                                   const KnownDigest& known, std::size_t parallel,
                                   const CheckProgressFn& progress = {});

// The index as the check leaves it: what was hashed recorded, entries of files that are gone dropped.
CheckedFile checked_file(const FileCheck& item, const FileState& state);

// Replaces the index in `install_dir` with `index` updated by the check, when that changes it;
// true when it was written. `items` name files below `install_dir`.
core::Result<bool, PatcherError> save_checked(const VerifyIndex& index, const fs::path& install_dir,
                                              const std::vector<FileCheck>& items, const std::vector<FileState>& states);
// The same for `count` checked files told of by `checked(i)` (called from several threads at once).
core::Result<bool, PatcherError> save_checked(const VerifyIndex& index, const fs::path& install_dir, std::size_t count,
                                              const std::function<CheckedFile(std::size_t)>& checked);

}  // namespace patcher
