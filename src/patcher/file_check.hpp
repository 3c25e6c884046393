// The check of installed files against what they should be: one open and one read per file,
// hashed on several threads, with the verify index standing in for the read of every file whose
// stat fields are unchanged. Reports the file being checked and how many are done.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "patcher/verify_index.hpp"

namespace patcher {

namespace fs = std::filesystem;

struct FileCheck {
  std::string relative;                        // below the checked folder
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
  bool from_index = false;         // the digest was known already, the file was not read
  std::int64_t read_started_ns = 0;
  std::string error;               // why an existing file could not be read
};

struct CheckProgress {
  std::size_t done = 0;
  std::size_t total = 0;
  const std::string& file;  // the file just checked
};
using CheckProgressFn = std::function<void(const CheckProgress&)>;

// A digest that stands in for reading the file while its stamp is as given; none: read it. Called
// from several threads at once; the digest is held inline, so a vouched-for file allocates nothing.
using KnownDigest = std::function<std::optional<HexDigest>(const std::string& relative, const FileStamp& stamp)>;
// What the index vouches for.
KnownDigest known_from(const VerifyIndex& index);

// One file below `root`. Without `known` the file is always read.
FileState check_file(const fs::path& root, const FileCheck& item, const KnownDigest& known = {});

// Every item on up to `parallel` threads; states in the items' order. `progress` is called once
// per item, one call at a time, with `done` counting up from 1; it must not throw.
std::vector<FileState> check_files(const fs::path& root, const std::vector<FileCheck>& items,
                                   const KnownDigest& known, std::size_t parallel,
                                   const CheckProgressFn& progress = {});

// Puts what the check hashed into the index and drops entries of files that are gone.
void record_checked(VerifyIndex& index, const std::vector<FileCheck>& items, const std::vector<FileState>& states);

}  // namespace patcher
