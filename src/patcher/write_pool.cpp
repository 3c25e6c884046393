/*
 * Spreads file-writing jobs over worker threads, each serving one lane, a queue of its own. submit
 * picks the lane and waits while too many bytes are queued; run_lane takes jobs from the front,
 * runs them with the lock released and then reports bytes, failure and progress. One mutex guards
 * the lanes, the byte count and the failure, and finish sets stopping_ and joins the threads once
 * their lanes are empty.
 */
#include "patcher/write_pool.hpp"

#include <exception>

namespace patcher {

core::Result<void, PatcherError> run_guarded(const std::function<core::Result<void, PatcherError>()>& work) {
  try {
    return work();
  } catch (const std::exception& e) {
    return core::fail(PatcherError::extraction(std::string("extraction worker failed: ") + e.what()));
  } catch (...) {
    return core::fail(PatcherError::extraction("extraction worker failed"));
  }
}

WritePool::WritePool(std::size_t threads, std::size_t max_queued_bytes)
    : lanes_(std::max<std::size_t>(1, threads)), max_queued_bytes_(max_queued_bytes) {
  threads_.reserve(lanes_.size());
  for (std::size_t lane = 0; lane < lanes_.size(); ++lane) threads_.emplace_back([this, lane] { run_lane(lane); });
}

WritePool::~WritePool() { (void)finish(); }

bool WritePool::submit(const std::string& target, std::size_t bytes, std::size_t sequence, Job job) {
  // Equal targets give equal hashes and so one lane, which keeps their jobs in order; different
  // targets may share a lane.
  const std::size_t lane = std::hash<std::string>{}(target) % lanes_.size();
  std::unique_lock lock(mutex_);
  // One job always fits, however large: the bound only keeps writers from falling far behind.
  progressed_.wait(lock, [&] { return failure_ || queued_bytes_ == 0 || queued_bytes_ + bytes <= max_queued_bytes_; });
  if (failure_ || stopping_) return false;
  queued_bytes_ += bytes;
  lanes_[lane].jobs.push_back(Queued{bytes, sequence, std::move(job)});
  // The lanes share one condition variable, so notify_one could wake a thread whose own lane is
  // empty and leave the job waiting.
  work_ready_.notify_all();
  return true;
}

void WritePool::wait_idle() {
  std::unique_lock lock(mutex_);
  progressed_.wait(lock, [&] {
    for (const Lane& lane : lanes_) {
      if (lane.busy || !lane.jobs.empty()) return false;
    }
    return true;
  });
}

std::optional<std::pair<std::size_t, PatcherError>> WritePool::finish() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (auto& thread : threads_) {
    // A second call, such as the destructor's after an explicit finish, finds the threads joined
    // already.
    if (thread.joinable()) thread.join();
  }
  std::lock_guard lock(mutex_);
  return failure_;
}

void WritePool::record_failure(std::size_t sequence, PatcherError error) {
  // Lanes fail in any order: after a failure at 7, one at 4 replaces it and one at 9 is ignored.
  if (!failure_ || sequence < failure_->first) failure_.emplace(sequence, std::move(error));
}

void WritePool::run_lane(std::size_t lane) {
  std::unique_lock lock(mutex_);
  for (;;) {
    Lane& mine = lanes_[lane];
    work_ready_.wait(lock, [&] { return stopping_ || !mine.jobs.empty(); });
    if (mine.jobs.empty()) return;  // stopping, and nothing left
    Queued next = std::move(mine.jobs.front());
    mine.jobs.pop_front();
    // After a failure only what comes before it in the archive still runs: a sequential
    // extraction would have written that, and stopped at the failure.
    const bool run = !failure_ || next.sequence < failure_->first;
    mine.busy = run;
    lock.unlock();
    auto done = run ? run_guarded([&] { return next.job(lane); }) : core::Result<void, PatcherError>{};
    next.job = nullptr;  // its bytes go before the count says so
    lock.lock();
    mine.busy = false;
    queued_bytes_ -= next.bytes;
    if (!done) record_failure(next.sequence, std::move(done).error());
    progressed_.notify_all();
  }
}

}  // namespace patcher
