// Files of the index that the installation does not hold at all (a fresh install, a file new in
// this release): each one is written in place, beside its target, as its chunks arrive, so every
// byte is written once. A killed run's partly written file is kept; the chunks in it that still
// check out are not fetched again.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "core/result.hpp"
#include "patcher/chunks/installation_scan.hpp"
#include "patcher/manifest/models.hpp"
#include "runtime/runtime.hpp"

namespace patcher::chunks {

struct FreshFile {
  std::size_t index_at = 0;       // position in the index
  std::vector<bool> in_place;     // per chunk: already right in the file being written
  std::vector<std::uint64_t> offsets;  // per chunk
};

// Opens (or creates, at its full size) each file's assembly file and checks what a killed run left
// in it. Blocking.
core::Result<std::vector<FreshFile>, PatcherError> prepare_fresh_files(const fs::path& install_dir,
                                                                       const ContentIndex& index,
                                                                       const std::vector<std::size_t>& fresh);

// Writes one chunk's bytes at `offset` of a fresh file's assembly file. Thread-safe.
core::Result<void, PatcherError> write_fresh_chunk(const fs::path& install_dir, const IndexedFile& file,
                                                   std::uint64_t offset, std::span<const std::uint8_t> bytes);

// The fresh files of one run and what finishing them needs.
struct FreshFiles {
  fs::path install_dir;
  fs::path staging;
  const ContentIndex* index = nullptr;
  const InstallationScan* scan = nullptr;
  std::vector<FreshFile> files;
  // Runs before each file is put in place; must be thread-safe (and cheap after its first call).
  std::function<core::Result<void, PatcherError>()> before_rename;
};

// Fills the chunks of file `i` the installation already held, checks its SHA-256, sets its mode and
// renames it into place. Thread-safe for different files.
core::Result<void, PatcherError> finish_fresh_file(const FreshFiles& fresh, std::size_t i);

// The SHA-256 of a fresh file taken in file order while its chunks are written in any order: the
// chunk that continues the hashed part is hashed from the bytes in hand, chunks written ahead of it
// are read back once it is their turn. So the file is done when its last chunk arrives, with no
// second pass over it. Thread-safe.
class InOrderHash {
 public:
  explicit InOrderHash(const FreshFile& file);  // chunks already in place count as written

  // Chunk k of `file` (at `path`) has been written with `bytes`. Gives the file's digest to the one
  // call that hashed its last chunk, none to the others.
  core::Result<std::optional<Digest>, PatcherError> written(std::size_t k, std::span<const std::uint8_t> bytes,
                                                            const FreshFile& fresh, const IndexedFile& file,
                                                            const fs::path& path);

 private:
  std::mutex mutex_;
  core::Sha256 sha_;
  std::vector<bool> written_;
  std::size_t next_ = 0;  // the first chunk not hashed yet
  bool hashing_ = false;  // a call is hashing; it also takes the chunks written meanwhile
  bool finished_ = false;  // the digest was handed out
};

// Puts fresh file `i`, whose bytes hash to `digest`, in place: checks the digest, sets its mode,
// starts its write-back and renames it. Thread-safe for different files.
core::Result<void, PatcherError> place_fresh_file(const FreshFiles& fresh, std::size_t i, const Digest& digest);

// finish_fresh_file for every file not `finished` yet, on up to `threads` workers.
runtime::Task<core::Result<void, PatcherError>> finish_fresh_files_async(runtime::Runtime& rt, const FreshFiles& fresh,
                                                                         const std::vector<std::uint8_t>& finished,
                                                                         std::size_t threads);

fs::path assembly_path(const fs::path& install_dir, const IndexedFile& file);

}  // namespace patcher::chunks
