// A few threads that write extracted files while the one thread that inflates the archive reads
// on, and one that puts the written files in place. Jobs are taken in the order they were handed
// in (archive order) and written side by side; what a job changes that others see (its file put
// in place, a folder made) is its commit, and one committing thread runs the commits strictly in
// archive order, so that after a job that fails nothing later changes. Writers never wait for
// commits, except for a job whose own work depends on earlier ones (a name seen before): it waits
// for its turn. The bytes held by queued jobs are bounded; handing in more waits until writers
// have caught up.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/result.hpp"
#include "patcher/manifest/models.hpp"

namespace patcher {

// Runs one piece of extraction work on a worker thread, turning an exception into its failure.
core::Result<void, PatcherError> run_guarded(const std::function<core::Result<void, PatcherError>()>& work);

class WritePool {
 public:
  // What a job changes that others see, run on the committing thread; none: the job changes
  // nothing more once its work is done.
  using Commit = std::function<core::Result<void, PatcherError>()>;
  // Called with the number of the writer thread that runs it (0 up to threads - 1). Its commit
  // runs once every job before it has ended, in archive order; the job ends once its commit has
  // run. A commit is dropped when an earlier job failed; its own failure is the job's.
  using Job = std::function<core::Result<Commit, PatcherError>(std::size_t writer)>;

  WritePool(std::size_t threads, std::size_t max_queued_bytes);
  std::size_t threads() const { return threads_.size(); }
  ~WritePool();  // waits for the queued jobs
  WritePool(const WritePool&) = delete;
  WritePool& operator=(const WritePool&) = delete;

  // Queues `job`, which holds `bytes` until its work is done, as number `sequence` of the archive
  // (in rising order); false (and the job dropped) once any job has failed. Queued jobs that come
  // after a failure in the archive are dropped, those before it still run.
  bool submit(std::size_t bytes, std::size_t sequence, Job job);
  // Hands in job `sequence` (in rising order with the queued ones) whose work the caller has done
  // itself, with its commit to run in turn; false (and the commit dropped) once any job has failed.
  bool hand_in(std::size_t sequence, Commit commit);
  // Waits until every job handed in before `sequence` has ended, so that whatever job `sequence`
  // does next happens in archive order; false when one of those failed: a sequential extraction
  // would have stopped there, and job `sequence` must change nothing.
  bool await_turn(std::size_t sequence);
  // Waits for every queued job; the failure of the earliest sequence, if any failed.
  std::optional<std::pair<std::size_t, PatcherError>> finish();

 private:
  struct Queued {
    std::size_t bytes;
    std::size_t sequence;
    Job job;
  };
  // Where a job handed in stands: its work done, its commit waits for room to park, then for the
  // jobs before it. Sequences the archive skipped count as ended.
  enum class Stage { working, written, parked, committing, ended };
  struct Slot {
    Stage stage = Stage::working;
    Commit commit;  // while parked
  };
  void run_writer(std::size_t writer);
  void run_committer();
  void record_failure(std::size_t sequence, PatcherError error);
  bool failed_before(std::size_t sequence) const { return failure_ && failure_->first < sequence; }
  Slot& slot(std::size_t sequence) { return slots_[sequence - first_]; }
  // Takes job `sequence` in, after the sequences before it.
  void add(std::size_t sequence);
  // Drops the ended jobs at the front.
  void drop_ended();
  // Whether every job handed in before `sequence` has ended.
  bool ended_before(std::size_t sequence) const { return first_ >= std::min(sequence, next_); }
  // Whether every job before `sequence` has done its work.
  bool earlier_done(std::size_t sequence) const { return first_working_ >= sequence; }
  // Whether the first job's commit may run: it is parked, so every job before it has ended.
  bool commit_due() const { return !slots_.empty() && slots_.front().stage == Stage::parked; }
  // Counts job `sequence`'s work as done, with `commit` to follow. Takes `lock`.
  void work_done(std::unique_lock<std::mutex>& lock, std::size_t sequence, Commit commit);

  std::mutex mutex_;
  std::condition_variable work_ready_;    // a job was queued, or the pool stops
  std::condition_variable commit_ready_;  // the first job's commit was parked, or the writers stopped
  std::condition_variable space_;         // queued bytes were freed, or a job failed
  std::condition_variable room_;          // parked commits were taken, a job's work done, or a job failed
  std::condition_variable ended_;         // jobs ended, or a job failed: a turn may have come
  std::deque<Queued> queue_;
  std::size_t queued_bytes_ = 0;
  const std::size_t max_queued_bytes_;
  bool stopping_ = false;
  bool writers_stopped_ = false;
  std::optional<std::pair<std::size_t, PatcherError>> failure_;
  std::deque<Slot> slots_;          // the jobs from sequence `first_` on that have not all ended
  std::size_t first_ = 0;           // every job before it has ended
  std::size_t next_ = 0;            // the sequence after the last one handed in
  std::size_t first_working_ = 0;   // every job before it has done its work
  std::size_t parked_ = 0;          // commits parked, each holding a file open
  std::vector<std::jthread> threads_;  // after everything above: they start once it exists
  std::jthread committer_;
};

}  // namespace patcher
