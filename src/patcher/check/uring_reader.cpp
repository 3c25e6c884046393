#include "patcher/check/uring_reader.hpp"

#include <fcntl.h>
#include <liburing.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

namespace patcher {
namespace {

// Each file has an open, a read and a close in flight at most, all in its own slot.
constexpr unsigned kSlots = UringReader::kBatch;
constexpr unsigned kSteps = 3;
constexpr unsigned kEntries = 32;
static_assert(kEntries >= kSlots * kSteps);
enum Step : std::uint8_t { kOpened, kRead, kClosed };
// Completions by slot and step.
using Results = std::array<int, kSlots * kSteps>;

io_uring_sqe* next_entry(io_uring* ring, unsigned slot, Step step) {
  io_uring_sqe* sqe = io_uring_get_sqe(ring);  // never empty: each submission is waited for in full
  io_uring_sqe_set_data64(sqe, slot * kSteps + step);
  return sqe;
}

// Queues the open of `name` below `at` into `slot`, linked to what is queued next. Not blocking:
// a FIFO at the name opens at once rather than waiting for a writer. A slot's file is never in the
// descriptor table, so there is nothing to close on exec.
void queue_open(io_uring* ring, unsigned slot, int at, const char* name) {
  io_uring_sqe* open = next_entry(ring, slot, kOpened);
  io_uring_prep_openat_direct(open, at, name, O_RDONLY | O_NONBLOCK, 0, slot);
  open->flags |= IOSQE_IO_LINK;
}

// Queues a read of the file in `slot`; with `close`, the slot's close after it, which runs even
// when the read fails.
void queue_read(io_uring* ring, unsigned slot, char* buffer, std::size_t want, std::uint64_t offset, bool close) {
  io_uring_sqe* read = next_entry(ring, slot, kRead);
  io_uring_prep_read(read, static_cast<int>(slot), buffer, static_cast<unsigned>(want), offset);
  read->flags |= IOSQE_FIXED_FILE;
  // From memory only: a read that would wait (bytes still on disk, a FIFO without data) fails
  // at once instead.
  read->rw_flags = RWF_NOWAIT;
  if (close) {
    read->flags |= IOSQE_IO_HARDLINK;
    io_uring_prep_close_direct(next_entry(ring, slot, kClosed), slot);
  }
}

// Submits the `count` queued entries and waits for each of their completions. False when the
// kernel did not take them or the ring failed: the ring is then not to be used again.
bool complete(io_uring* ring, unsigned count, Results& results) {
  results.fill(-ECANCELED);
  const int submitted = io_uring_submit_and_wait(ring, count);
  if ((submitted < 0 && submitted != -EINTR) || io_uring_sq_ready(ring) != 0) return false;
  for (unsigned seen = 0; seen < count;) {
    io_uring_cqe* cqe = nullptr;
    const int waited = io_uring_wait_cqe(ring, &cqe);
    if (waited == -EINTR || waited == -EAGAIN) continue;
    if (waited < 0) return false;
    const std::uint64_t tag = io_uring_cqe_get_data64(cqe);
    if (tag < results.size()) results[tag] = cqe->res;
    io_uring_cqe_seen(ring, cqe);
    ++seen;
  }
  return true;
}

// A close that failed leaves the slot's file with the ring; one cancelled (its open failed)
// leaves nothing.
bool closed(const Results& results, unsigned slot) {
  const int result = results[slot * kSteps + kClosed];
  return result >= 0 || result == -ECANCELED;
}

}  // namespace

struct UringReader::Ring {
  io_uring ring{};
};

UringReader::UringReader() = default;

UringReader::UringReader(UringReader&& other) noexcept
    : state_(std::exchange(other.state_, State::unset)), ring_(std::move(other.ring_)) {}

UringReader::~UringReader() { give_up(); }

bool UringReader::set_up() {
  auto ring = std::make_unique<Ring>();
  io_uring_params params{};
  // One thread submits, and completions are reaped right after: the kernel need not interrupt it.
  params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_COOP_TASKRUN;
  int made = io_uring_queue_init_params(kEntries, &ring->ring, &params);
  if (made == -EINVAL) {  // a kernel before those flags
    params = {};
    made = io_uring_queue_init_params(kEntries, &ring->ring, &params);
  }
  if (made < 0) {
    state_ = State::refused;
    return false;
  }
  if (io_uring_register_files_sparse(&ring->ring, kSlots) < 0) {
    io_uring_queue_exit(&ring->ring);
    state_ = State::refused;
    return false;
  }
  (void)io_uring_register_ring_fd(&ring->ring);  // spares the ring's lookup per submission where it can
  ring_ = std::move(ring);
  state_ = State::ready;
  return true;
}

void UringReader::give_up() {
  if (ring_) io_uring_queue_exit(&ring_->ring);  // also drops whatever the slot still holds
  ring_.reset();
  state_ = State::refused;
}

bool UringReader::hash(int at, const char* name, std::uint64_t size, char* buffer, std::size_t capacity,
                       core::Sha256& hasher) {
  if (state_ == State::refused || (state_ == State::unset && !set_up())) return false;
  io_uring* const ring = &ring_->ring;
  constexpr unsigned kSlot = 0;
  Results results{};
  bool held = false;  // the slot holds the file
  // Closes the slot when it still holds the file; false when the ring failed at that.
  const auto release = [&] {
    if (!held) return true;
    held = false;
    io_uring_prep_close_direct(next_entry(ring, kSlot, kClosed), kSlot);
    return complete(ring, 1, results) && results[kClosed] >= 0;
  };
  const auto decline = [&](bool ring_fine) {
    if (!release() || !ring_fine) give_up();
    (void)hasher.finish();  // leaves the hasher ready for the caller's read
    return false;
  };
  std::uint64_t total = 0;
  for (bool first = true;; first = false) {
    const std::size_t want = total < size ? std::min<std::uint64_t>(capacity, size - total) : capacity;
    // The read that reaches the stat's size takes the close along: a file that keeps its size costs
    // one submission.
    const bool last = total + want >= size;
    if (first) queue_open(ring, kSlot, at, name);
    queue_read(ring, kSlot, buffer, want, total, last);
    if (!complete(ring, (first ? 1 : 0) + 1 + (last ? 1 : 0), results)) {
      held = false;  // unknown: dropping the ring drops the slot too
      return decline(false);
    }
    if (first) {
      if (results[kOpened] < 0) return decline(true);  // the ordinary open says why
      held = true;
    }
    if (last) {
      held = false;
      if (!closed(results, kSlot)) return decline(false);
    }
    const int got = results[kRead];
    // A file system that cannot read without blocking: no file of this check will take the ring.
    if (got == -EOPNOTSUPP) return decline(false);
    if (got < 0) return decline(true);
    hasher.update(buffer, static_cast<std::size_t>(got));
    total += static_cast<std::uint64_t>(got);
    if (got == 0 || (total == size && size != 0)) break;  // its end, or the size the stat gave
    if (!held) return decline(true);  // it turned out longer than its stat said, or was only partly in memory
  }
  if (!release()) give_up();
  return true;
}

void UringReader::read_small(std::span<SmallFile> files) {
  for (SmallFile& file : files) file.read = false;
  if (files.empty() || state_ == State::refused || (state_ == State::unset && !set_up())) return;
  io_uring* const ring = &ring_->ring;
  const auto count = static_cast<unsigned>(std::min<std::size_t>(files.size(), kSlots));
  for (unsigned slot = 0; slot < count; ++slot) {
    const SmallFile& file = files[slot];
    queue_open(ring, slot, file.at, file.name);
    // An empty file is read to make sure that it still is.
    queue_read(ring, slot, file.buffer, file.size == 0 ? file.capacity : file.size, 0, true);
  }
  Results results{};
  if (!complete(ring, count * kSteps, results)) {
    give_up();
    return;
  }
  bool ring_fine = true;
  for (unsigned slot = 0; slot < count; ++slot) {
    const int got = results[slot * kSteps + kRead];
    if (!closed(results, slot)) ring_fine = false;
    if (got == -EOPNOTSUPP) ring_fine = false;  // see `hash`
    // Shorter than its stat: at its end, or only partly in memory; the caller's read tells which.
    files[slot].read = results[slot * kSteps + kOpened] >= 0 && got >= 0 &&
                       static_cast<std::uint64_t>(got) == files[slot].size;
  }
  if (!ring_fine) give_up();
}

}  // namespace patcher
