#include "patcher/archive/write_pool.hpp"

#include "runtime/parallel.hpp"

namespace patcher {
namespace {

// Commits parked at once hold a file open each: beyond this many, a job waits for its turn.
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
}

WritePool::~WritePool() { (void)finish(); }

bool WritePool::submit(std::size_t bytes, std::size_t sequence, Job job) {
  std::unique_lock lock(mutex_);
  // One job always fits, however large: the bound only keeps writers from falling far behind.
  progressed_.wait(lock, [&] { return failure_ || queued_bytes_ == 0 || queued_bytes_ + bytes <= max_queued_bytes_; });
  if (failure_ || stopping_) return false;
  queued_bytes_ += bytes;
  working_.insert(sequence);
  unfinished_.insert(sequence);
  queue_.push_back(Queued{bytes, sequence, std::move(job)});
  work_ready_.notify_one();
  return true;
}

bool WritePool::await_turn(std::size_t sequence) {
  std::unique_lock lock(mutex_);
  progressed_.wait(lock, [&] {
    return failed_before(sequence) || unfinished_.empty() || *unfinished_.begin() >= sequence;
  });
  return !failed_before(sequence);
}

bool WritePool::await_earlier_work(std::size_t sequence) {
  std::unique_lock lock(mutex_);
  progressed_.wait(lock, [&] { return failed_before(sequence) || earlier_done(sequence); });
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
  std::lock_guard lock(mutex_);
  return failure_;
}

void WritePool::record_failure(std::size_t sequence, PatcherError error) {
  if (!failure_ || sequence < failure_->first) failure_.emplace(sequence, std::move(error));
}

void WritePool::work_done(std::unique_lock<std::mutex>& lock, std::size_t sequence, Commit commit) {
  working_.erase(sequence);
  if (commit) {
    // Many files written ahead of their turn each hold a descriptor: beyond a bound, wait.
    progressed_.wait(lock, [&] {
      return failed_before(sequence) || earlier_done(sequence) || parked_.size() < kMaxParkedCommits;
    });
    if (!failed_before(sequence)) parked_.emplace(sequence, std::move(commit));
  }
  // The parked commits whose every earlier job has done its work now, run in one go in archive
  // order; after a failing one the rest are dropped.
  std::vector<std::pair<std::size_t, Commit>> due;
  while (!parked_.empty() && earlier_done(parked_.begin()->first)) {
    due.emplace_back(parked_.begin()->first, std::move(parked_.begin()->second));
    parked_.erase(parked_.begin());
  }
  std::vector<std::size_t> ended;
  for (const auto& entry : due) ended.push_back(entry.first);
  std::size_t run = 0;
  while (run < due.size() && !failed_before(due[run].first)) ++run;
  std::optional<std::pair<std::size_t, PatcherError>> failed;
  if (run > 0) {
    lock.unlock();
    for (std::size_t i = 0; i < run && !failed; ++i) {
      if (auto done = run_guarded(due[i].second); !done) failed.emplace(due[i].first, std::move(done).error());
    }
    due.clear();  // the files of dropped commits go before the jobs count as ended
    lock.lock();
  }
  if (failed) record_failure(failed->first, std::move(failed->second));
  for (std::size_t ended_sequence : ended) unfinished_.erase(ended_sequence);
  if (!parked_.contains(sequence)) unfinished_.erase(sequence);  // else its commit ends it
  progressed_.notify_all();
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
    if (!worked) record_failure(next.sequence, std::move(worked).error());
    work_done(lock, next.sequence, std::move(commit));
  }
}

}  // namespace patcher
