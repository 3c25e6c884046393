#include "patcher/archive/write_pool.hpp"

#include <cstdint>
#include <exception>

#include "runtime/parallel.hpp"

namespace patcher {
namespace {

// Commits parked at once hold a file open each: beyond this many, a writer waits until the
// committing thread has caught up (the job every earlier one waits for always parks).
constexpr std::size_t kMaxParkedCommits = 256;

}  // namespace

core::Result<void, PatcherError> run_guarded(const std::function<core::Result<void, PatcherError>()>& work) {
  auto done = runtime::caught(work);
  if (!done) return core::fail(PatcherError::extraction("extraction worker failed: " + std::move(done).error()));
  return std::move(done).value();
}

WritePool::WritePool(std::size_t threads, std::size_t max_queued_bytes) : max_queued_bytes_(max_queued_bytes) {
  threads = std::max<std::size_t>(1, threads);
  threads_.reserve(threads);
  for (std::size_t writer = 0; writer < threads; ++writer) threads_.emplace_back([this, writer] { run_writer(writer); });
  committer_ = std::jthread([this] { run_committer(); });
}

WritePool::~WritePool() { (void)finish(); }

void WritePool::add(std::size_t sequence) {
  for (; next_ < sequence; ++next_) slots_.push_back(Slot{Stage::ended, {}});
  slots_.push_back(Slot{});
  next_ = sequence + 1;
  drop_ended();
}

void WritePool::drop_ended() {
  while (!slots_.empty() && slots_.front().stage == Stage::ended) {
    slots_.pop_front();
    ++first_;
  }
  first_working_ = std::max(first_working_, first_);
  while (first_working_ < next_ && slot(first_working_).stage != Stage::working) ++first_working_;
}

bool WritePool::submit(std::size_t bytes, std::size_t sequence, Job job) {
  std::unique_lock lock(mutex_);
  // One job always fits, however large: the bound only keeps writers from falling far behind.
  space_.wait(lock, [&] { return failure_ || queued_bytes_ == 0 || queued_bytes_ + bytes <= max_queued_bytes_; });
  if (failure_ || stopping_) return false;
  queued_bytes_ += bytes;
  add(sequence);
  queue_.push_back(Queued{bytes, sequence, std::move(job)});
  work_ready_.notify_one();
  return true;
}

bool WritePool::hand_in(std::size_t sequence, Commit commit) {
  std::unique_lock lock(mutex_);
  if (failure_ || stopping_) return false;
  add(sequence);
  work_done(lock, sequence, std::move(commit));
  return true;
}

bool WritePool::await_turn(std::size_t sequence) {
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [&] { return failed_before(sequence) || ended_before(sequence); });
  return !failed_before(sequence);
}

std::optional<std::pair<std::size_t, PatcherError>> WritePool::finish() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  {
    std::lock_guard lock(mutex_);
    writers_stopped_ = true;
  }
  commit_ready_.notify_all();
  if (committer_.joinable()) committer_.join();
  std::lock_guard lock(mutex_);
  return failure_;
}

void WritePool::record_failure(std::size_t sequence, PatcherError error) {
  if (!failure_ || sequence < failure_->first) failure_.emplace(sequence, std::move(error));
  // Whoever waits may be released by the failure.
  space_.notify_all();
  room_.notify_all();
  ended_.notify_all();
}

void WritePool::work_done(std::unique_lock<std::mutex>& lock, std::size_t sequence, Commit commit) {
  slot(sequence).stage = Stage::written;
  const bool was_first_working = first_working_ == sequence;
  drop_ended();
  // A writer waiting for room may now hold the job every later one waits for.
  if (was_first_working) room_.notify_all();
  if (commit) {
    room_.wait(lock, [&] { return failed_before(sequence) || earlier_done(sequence) || parked_ < kMaxParkedCommits; });
    if (!failed_before(sequence)) {
      slot(sequence) = Slot{Stage::parked, std::move(commit)};
      ++parked_;
      if (commit_due()) commit_ready_.notify_one();
      return;  // its commit ends it
    }
    lock.unlock();
    commit = nullptr;  // a dropped commit's file goes before the job counts as ended
    lock.lock();
  }
  slot(sequence).stage = Stage::ended;
  drop_ended();
  ended_.notify_all();
  if (commit_due()) commit_ready_.notify_one();
}

void WritePool::run_committer() {
  std::unique_lock lock(mutex_);
  std::vector<Commit> due;
  for (;;) {
    commit_ready_.wait(lock, [&] { return commit_due() || (writers_stopped_ && parked_ == 0); });
    if (!commit_due()) return;  // the writers stopped, and nothing is left to put in place
    // The parked commits at the front, taken in one go: every job before each has ended or is
    // in this run. They count as ended once they have run.
    const std::size_t first = first_;
    for (std::size_t i = 0; i < slots_.size() && slots_[i].stage == Stage::parked; ++i) {
      due.push_back(std::move(slots_[i].commit));
      slots_[i].stage = Stage::committing;
    }
    parked_ -= due.size();
    room_.notify_all();
    // After a failure only what comes before it in the archive is put in place.
    const std::size_t failed_at = failure_ ? failure_->first : SIZE_MAX;
    lock.unlock();
    std::optional<std::pair<std::size_t, PatcherError>> failed;
    for (std::size_t i = 0; i < due.size() && !failed && first + i <= failed_at; ++i) {
      if (auto done = run_guarded(due[i]); !done) failed.emplace(first + i, std::move(done).error());
    }
    const std::size_t count = due.size();
    due.clear();  // the files of dropped commits go before their jobs count as ended
    lock.lock();
    if (failed) record_failure(failed->first, std::move(failed->second));
    for (std::size_t i = 0; i < count; ++i) slots_[i].stage = Stage::ended;
    drop_ended();
    ended_.notify_all();
  }
}

void WritePool::run_writer(std::size_t writer) {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing left
    Queued next = std::move(queue_.front());
    queue_.pop_front();
    // After a failure only what comes before it in the archive still runs: a sequential
    // extraction would have written that, and stopped at the failure.
    const bool run = !failed_before(next.sequence + 1);
    lock.unlock();
    Commit commit;
    auto work = [&]() -> core::Result<void, PatcherError> {
      auto done = next.job(writer);
      if (!done) return core::fail(std::move(done).error());
      commit = std::move(done).value();
      return {};
    };
    auto worked = run ? run_guarded(work) : core::Result<void, PatcherError>{};
    next.job = nullptr;  // its bytes go before the count says so
    lock.lock();
    queued_bytes_ -= next.bytes;
    space_.notify_one();
    if (!worked) record_failure(next.sequence, std::move(worked).error());
    work_done(lock, next.sequence, std::move(commit));
  }
}

}  // namespace patcher
