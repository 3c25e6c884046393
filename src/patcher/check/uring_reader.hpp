// Reading whole files for the check through an io_uring of the calling thread's own, with each file
// held in a slot of the ring's table rather than in the process's descriptor table. Opening and
// closing a descriptor takes the lock of that table, which every thread of the process shares, so
// many checking threads queue for it; a ring's slots are the thread's alone, and one submission
// opens, reads and closes several small files.
//
// The reader takes only what it can do without waiting: a file whose bytes are not all in memory,
// a file system that cannot read without blocking, or a kernel that refuses the ring (disabled by
// the administrator, filtered in a container, too old) leave the file to the caller's ordinary
// open and read, which then decides every outcome as it always has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/crypto.hpp"

namespace patcher {

class UringReader {
 public:
  UringReader();
  ~UringReader();
  // The ring changes hands; the reader moved from starts afresh.
  UringReader(UringReader&& other) noexcept;
  UringReader& operator=(UringReader&&) = delete;

  // Whether the ring is there to take files (it is set up by the first read).
  bool usable() const { return state_ != State::refused; }

  // Hashes the file `name` below the folder `at` (a descriptor or AT_FDCWD), which a stat has just
  // shown to be a regular file of `size` bytes: up to `size` bytes, or to its end when it is empty,
  // read into `buffer` of `capacity` bytes. True when `hasher` holds the file's bytes; false when
  // the file is left to the caller, with `hasher` ready for it. The file is opened without
  // blocking and read only from memory, so a FIFO or device put at the name since the stat is
  // never waited on.
  bool hash(int at, const char* name, std::uint64_t size, char* buffer, std::size_t capacity, core::Sha256& hasher);

  // How many files `read_small` takes at once.
  static constexpr std::size_t kBatch = 8;
  // A file a stat has just shown to be regular and of `size` bytes, at most `capacity`.
  struct SmallFile {
    int at;
    const char* name;
    std::uint64_t size;
    char* buffer;           // of `capacity` bytes, one of its own for each file
    std::size_t capacity;
    bool read = false;      // set: `buffer` holds the file's `size` bytes
  };
  // Reads up to kBatch small files in one submission, each as `hash` would read it; a file it
  // cannot take whole that way is left unread, to the caller.
  void read_small(std::span<SmallFile> files);

 private:
  enum class State { unset, ready, refused };
  struct Ring;
  bool set_up();
  void give_up();

  State state_ = State::unset;
  std::unique_ptr<Ring> ring_;
};

}  // namespace patcher
