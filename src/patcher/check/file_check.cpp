#include "patcher/check/file_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <thread>

#include "core/crypto.hpp"
#include "core/fs.hpp"
#include "patcher/check/uring_reader.hpp"
#include "runtime/parallel.hpp"

namespace patcher {
namespace {

constexpr std::size_t kReadBlock = 128 * 1024;
constexpr std::size_t kMaxClaimedRun = 64;
// Files up to this size wait to be read together with others, each into its own part of the
// buffer.
constexpr std::size_t kSmallFile = 32 * 1024;

// What a worker keeps between files: its read buffer, its hasher and its ring, all made on its first
// read (a worker whose files the index vouches for touches none), the text the name of the file in
// hand is spelled out in for the system calls, and the small files waiting to be read together.
class WorkerScratch {
 public:
  char* buffer() {
    if (!bytes_) bytes_.reset(new char[kReadBlock]);
    return bytes_.get();
  }
  core::Sha256& hasher() {
    if (!hasher_) hasher_.emplace();
    return *hasher_;
  }
  std::string& name() { return name_; }
  UringReader& ring() { return ring_; }
  UringReader take_ring() { return std::move(ring_); }

  // A small file found by its stat, whose read and digest are still to come.
  struct Waiting {
    const FileCheck* item;
    FileState* state;
    int at;               // the folder handle its name is below, open until the file is read
    std::string name;
    char* bytes;          // its part of the buffer
    std::size_t room;     // the size of that part: its stat's size, one byte for an empty file
  };
  std::span<Waiting> waiting() { return {waiting_.data(), waiting_count_}; }
  // Whether a file needing `room` bytes of the buffer still fits beside those waiting.
  bool fits(std::size_t room) const { return waiting_count_ < waiting_.size() && waiting_bytes_ + room <= kReadBlock; }
  // The next waiting file, given its part of the buffer; fits(room) must hold.
  Waiting& wait(std::size_t room) {
    Waiting& next = waiting_[waiting_count_++];
    next.bytes = buffer() + waiting_bytes_;
    next.room = room;
    waiting_bytes_ += room;
    return next;
  }
  bool full() const { return waiting_count_ == waiting_.size(); }
  void clear_waiting() { waiting_count_ = 0; waiting_bytes_ = 0; }

 private:
  UringReader ring_;  // no read of it is in flight between calls: it may outlive the buffer
  std::unique_ptr<char[]> bytes_;
  std::optional<core::Sha256> hasher_;
  std::string name_;
  std::array<Waiting, UringReader::kBatch> waiting_{};
  std::size_t waiting_count_ = 0;
  std::size_t waiting_bytes_ = 0;
};

// The checked folder, opened once, so that each file is looked up below it rather than from the
// root of the file system. When it cannot be opened, files are named by their whole path (and are
// then missing or unreadable as that path says).
class CheckedFolder {
 public:
  explicit CheckedFolder(const fs::path& root)
      : root_(root.native()), fd_(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
  ~CheckedFolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  CheckedFolder(const CheckedFolder&) = delete;
  CheckedFolder& operator=(const CheckedFolder&) = delete;

  int fd() const { return fd_ >= 0 ? fd_ : AT_FDCWD; }
  // The name to use with fd() for a file below the folder, spelled out in `scratch`.
  const char* name(std::string_view relative, std::string& scratch) const {
    if (fd_ < 0) {
      scratch.assign(root_).append("/").append(relative);
      return scratch.c_str();
    }
    const std::size_t start = relative.find_first_not_of('/');  // "root/" + "/x" names root/x
    if (start == std::string_view::npos) return ".";
    scratch.assign(relative.substr(start));
    return scratch.c_str();
  }

 private:
  std::string root_;
  int fd_;
};

// A worker's open handle on the folder of the file it checked last. Neighbouring items share a
// folder, so most files are then looked up by their last component alone instead of a walk along
// the whole relative path. Whatever it cannot take (a folder that does not open, a name ending in
// a slash) is looked up below the checked folder as before, with the same outcome.
class LastFolder {
 public:
  LastFolder() = default;
  ~LastFolder() { close_held(); }
  LastFolder(const LastFolder&) = delete;
  LastFolder& operator=(const LastFolder&) = delete;

  struct Place {
    int at;
    const char* name;
    bool missing;  // the file's folder does not exist, so neither does the file
  };
  // The folder handle and the name to use with it for `name`, a name below `folder`.
  Place locate(const CheckedFolder& folder, const char* name) {
    const auto parent = parent_of(folder, name);
    if (!parent) return {folder.fd(), name, false};
    if (!held_ || *parent != path_) {
      close_held();
      path_.assign(*parent);
      held_ = true;  // also when it does not open: the folder's other files are not tried again
      fd_ = ::openat(folder.fd(), path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      missing_ = fd_ < 0 && (errno == ENOENT || errno == ENOTDIR);
    }
    if (fd_ < 0) return {folder.fd(), name, missing_};
    return {fd_, name + parent->size() + 1, false};
  }
  // Whether locating `name` would close the handle held now.
  bool lets_go_for(const CheckedFolder& folder, const char* name) const {
    const auto parent = parent_of(folder, name);
    return fd_ >= 0 && parent && *parent != path_;
  }

 private:
  // The folder part of `name`; none when the file is looked up below `folder` itself.
  static std::optional<std::string_view> parent_of(const CheckedFolder& folder, const char* name) {
    const std::string_view whole(name);
    const std::size_t slash = whole.rfind('/');
    if (folder.fd() == AT_FDCWD || slash == std::string_view::npos || slash + 1 == whole.size()) return std::nullopt;
    return whole.substr(0, slash);
  }
  void close_held() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    held_ = false;
  }
  std::string path_;
  int fd_ = -1;
  bool held_ = false;  // path_ was looked up; fd_ is its handle, or -1 when it did not open
  bool missing_ = false;  // it did not open because it does not exist
};

// Reads the open file of `size` bytes into the hasher: up to that size, so that a file which keeps
// its size takes one read; the operating system's text on failure.
std::optional<std::string> hash_open_file(int fd, std::uint64_t size, WorkerScratch& scratch, HexDigest& digest) {
  core::Sha256& hasher = scratch.hasher();
  char* const buffer = scratch.buffer();
  std::uint64_t total = 0;
  for (;;) {
    const std::size_t want = total < size ? std::min<std::uint64_t>(kReadBlock, size - total) : kReadBlock;
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      (void)hasher.finish();  // leaves the hasher ready for the next file
      return core::os_error_text(errno);
    }
    if (n == 0) break;
    hasher.update(buffer, static_cast<std::size_t>(n));
    total += static_cast<std::uint64_t>(n);
    if (total == size) break;  // the size stat gave: its stamp stands for these bytes
  }
  digest = HexDigest::of(hasher.finish());
  return std::nullopt;
}

// The ordinary read of a file: opened, its type and stamp taken from the open file, read, closed.
FileState open_and_read(int at, const char* name, const FileCheck& item, WorkerScratch& scratch) {
  FileState state;
  // Not blocking: a FIFO at the name is found out by the stat below rather than waited on.
  const int fd = ::openat(at, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT && errno != ENOTDIR) state.error = core::os_error_text(errno);
    return state;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    state.error = core::os_error_text(errno);
  } else if (!S_ISREG(st.st_mode)) {
    state.error = core::os_error_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  } else {
    state.present = true;
    state.stamp = stamp_from(st);
    if (item.hash && (!item.expected_size || *item.expected_size == state.stamp.size)) {
      if (auto failed = hash_open_file(fd, state.stamp.size, scratch, state.sha256)) state.error = *failed;
    }
  }
  ::close(fd);
  return state;
}

// Reads the small files waiting in `scratch` in one submission and completes their states; any
// the ring leaves are read the ordinary way.
void read_waiting(WorkerScratch& scratch) {
  const auto waiting = scratch.waiting();
  if (waiting.empty()) return;
  std::array<UringReader::SmallFile, UringReader::kBatch> files;
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    files[i] = {waiting[i].at, waiting[i].name.c_str(), waiting[i].state->stamp.size, waiting[i].bytes, waiting[i].room};
  }
  const std::span<UringReader::SmallFile> batch(files.data(), waiting.size());
  scratch.ring().read_small(batch);
  core::Sha256& hasher = scratch.hasher();
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (!batch[i].read) continue;
    hasher.update(batch[i].buffer, static_cast<std::size_t>(batch[i].size));
    waiting[i].state->sha256 = HexDigest::of(hasher.finish());
  }
  // After every digest above: the ordinary read uses the whole buffer.
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (!batch[i].read) *waiting[i].state = open_and_read(batch[i].at, batch[i].name, *waiting[i].item, scratch);
  }
  scratch.clear_waiting();
}

// Checks one file into `state`. A small file to be read may be left waiting in `scratch`, with
// its state complete only after read_waiting.
void check_with_scratch(const CheckedFolder& folder, const FileCheck& item, const KnownDigest& known,
                        WorkerScratch& scratch, LastFolder& last_folder, FileState& state) {
  state = FileState{};
  const char* const below = folder.name(item.relative, scratch.name());
  // Files waiting to be read are named below the folder handle held now.
  if (!scratch.waiting().empty() && last_folder.lets_go_for(folder, below)) read_waiting(scratch);
  const auto [at, name, missing] = last_folder.locate(folder, below);
  // A file in a folder that is not there costs nothing more; that matters because opening even a
  // missing file takes the lock of the process's descriptor table, for which the checking
  // threads queue.
  if (missing) return;
  const bool may_be_known = known && (!known.has_record || known.has_record(item.relative));
  // The ring reads a file without a descriptor, but only after a stat has shown a regular file.
  const bool by_ring = item.hash && scratch.ring().usable();
  if (may_be_known || !item.hash || by_ring) {
    // A stat is all a file costs whose digest is known or not wanted; for the ring it also gives
    // the stamp, taken before the read as the ordinary read takes it.
    struct stat st {};
    const bool stated = ::fstatat(at, name, &st, 0) == 0;
    if (!stated && by_ring && (errno == ENOENT || errno == ENOTDIR)) return;  // as the open would find
    if (stated && S_ISREG(st.st_mode)) {
      state.present = true;
      state.stamp = stamp_from(st);
      if (!item.hash) return;
      if (auto found = may_be_known ? known.digest(item.relative, state.stamp) : std::nullopt) {
        state.sha256 = found->sha256;
        state.from_index = found->in_index;
        return;
      }
      if (item.expected_size && *item.expected_size != state.stamp.size) return;
      if (by_ring && state.stamp.size <= kSmallFile) {
        const auto room = static_cast<std::size_t>(std::max<std::uint64_t>(state.stamp.size, 1));
        if (!scratch.fits(room)) read_waiting(scratch);
        WorkerScratch::Waiting& waiting = scratch.wait(room);
        waiting.item = &item;
        waiting.state = &state;
        waiting.at = at;
        waiting.name.assign(name);
        if (scratch.full()) read_waiting(scratch);
        return;
      }
      if (by_ring && scratch.ring().hash(at, name, state.stamp.size, scratch.buffer(), kReadBlock, scratch.hasher())) {
        state.sha256 = HexDigest::of(scratch.hasher().finish());
        return;
      }
      state = FileState{};
    }
  }
  state = open_and_read(at, name, item, scratch);
}

}  // namespace

KnownDigest known_from(const VerifyIndex& index) {
  KnownDigest known;
  known.digest = [&index](std::string_view relative, const FileStamp& stamp) -> std::optional<KnownDigest::Found> {
    if (auto digest = index.trusted_digest(relative, stamp)) return KnownDigest::Found{HexDigest(*digest)};
    return std::nullopt;
  };
  known.has_record = [&index](std::string_view relative) { return index.has_entry(relative); };
  return known;
}

HexDigest::HexDigest(std::string_view hex) {
  if (hex.size() != chars_.size()) return;
  std::copy(hex.begin(), hex.end(), chars_.begin());
  set_ = true;
}

HexDigest HexDigest::of(const std::array<std::uint8_t, 32>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  HexDigest digest;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    digest.chars_[2 * i] = kDigits[bytes[i] >> 4];
    digest.chars_[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  digest.set_ = true;
  return digest;
}

struct SharedCheck::Shared {
  Shared(const fs::path& root, std::vector<CheckSlot> slots, KnownDigest known, CheckProgressFn progress,
         std::size_t workers)
      : folder(root),
        slots(std::move(slots)),
        known(std::move(known)),
        progress(std::move(progress)),
        // Workers take runs of neighbouring items: a stat is so quick that claiming items one at a
        // time would have every thread fighting over the counter and the states' cache lines.
        run(std::clamp<std::size_t>(this->slots.size() / (std::max<std::size_t>(workers, 1) * 8), 1, kMaxClaimedRun)) {
    rings.reserve(workers);
  }

  const CheckedFolder folder;
  const std::vector<CheckSlot> slots;
  const KnownDigest known;
  const CheckProgressFn progress;
  const std::size_t run;
  std::atomic<std::size_t> next{0};
  std::mutex progress_mutex;
  std::size_t done = 0;
  // The workers' rings, closed with the check rather than by each worker as it ends: closing one
  // unmaps its memory, which stops every other running thread of the process for a moment.
  std::mutex rings_mutex;
  std::vector<UringReader> rings;
};

SharedCheck::SharedCheck(const fs::path& root, std::vector<CheckSlot> slots, KnownDigest known,
                         CheckProgressFn progress, std::size_t workers)
    : shared_(std::make_unique<Shared>(root, std::move(slots), std::move(known), std::move(progress), workers)) {}

SharedCheck::~SharedCheck() = default;

void SharedCheck::work() {
  Shared& s = *shared_;
  WorkerScratch scratch;
  LastFolder last_folder;
  const std::size_t total = s.slots.size();
  for (std::size_t first = s.next.fetch_add(s.run); first < total; first = s.next.fetch_add(s.run)) {
    const std::size_t last = std::min(total, first + s.run);
    for (std::size_t i = first; i < last; ++i) {
      const CheckSlot& slot = s.slots[i];
      check_with_scratch(s.folder, *slot.item, s.known, scratch, last_folder, *slot.state);
    }
    read_waiting(scratch);  // the run's states are complete from here on
    if (s.progress) {
      std::lock_guard lock(s.progress_mutex);
      for (std::size_t i = first; i < last; ++i) s.progress(CheckProgress{++s.done, total, s.slots[i].item->relative});
    }
  }
  std::lock_guard lock(s.rings_mutex);
  s.rings.push_back(scratch.take_ring());
}

core::Result<void, std::string> check_slots(const fs::path& root, std::vector<CheckSlot> slots, const KnownDigest& known,
                                            std::size_t parallel, const CheckProgressFn& progress) {
  const std::size_t workers = std::max<std::size_t>(1, std::min(parallel, slots.size()));
  SharedCheck check(root, std::move(slots), known, progress, workers);
  // Each thread takes runs of files from the shared check until none are left.
  return runtime::parallel_for(workers, workers, [&check](std::size_t) { check.work(); });
}

std::vector<FileState> check_files(const fs::path& root, const std::vector<FileCheck>& items,
                                   const KnownDigest& known, std::size_t parallel, const CheckProgressFn& progress) {
  std::vector<FileState> states(items.size());
  std::vector<CheckSlot> slots(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) slots[i] = {&items[i], &states[i]};
  if (auto checked = check_slots(root, std::move(slots), known, parallel, progress); !checked) {
    throw std::runtime_error(std::move(checked).error());
  }
  return states;
}

CheckedFile checked_file(const FileCheck& item, const FileState& state) {
  CheckedFile file{item.relative, CheckedFile::Outcome::kept, state.stamp, state.sha256.view()};
  if (!state.present) {
    file.outcome = CheckedFile::Outcome::gone;
  } else if (!state.from_index && !state.sha256.empty()) {
    file.outcome = CheckedFile::Outcome::hashed;
  }
  return file;
}

core::Result<bool, PatcherError> save_checked(const VerifyIndex& index, const fs::path& install_dir, std::size_t count,
                                              const std::function<CheckedFile(std::size_t)>& checked) {
  auto text = index.text_after(count, checked);
  if (!text) return false;
  if (auto saved = VerifyIndex::save_text(install_dir, *text); !saved) return core::fail(std::move(saved).error());
  return true;
}

core::Result<bool, PatcherError> save_checked(const VerifyIndex& index, const fs::path& install_dir,
                                              const std::vector<FileCheck>& items, const std::vector<FileState>& states) {
  return save_checked(index, install_dir, std::min(items.size(), states.size()),
                      [&](std::size_t i) { return checked_file(items[i], states[i]); });
}

}  // namespace patcher
