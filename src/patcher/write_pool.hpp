// A few threads that write extracted files while the one thread that inflates the archive reads
// on. Each job carries the target it writes: the jobs of one target run on one thread, in the
// order they were handed in, so a later entry of the same name still wins. The bytes held by
// queued jobs are bounded; handing in more waits until writers have caught up.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/result.hpp"
#include "patcher/models.hpp"

namespace patcher {

// Runs one piece of extraction work on a worker thread, turning an exception into its failure.
core::Result<void, PatcherError> run_guarded(const std::function<core::Result<void, PatcherError>()>& work);

class WritePool {
 public:
  // Called with the number of the writer thread that runs it (0 up to threads - 1).
  using Job = std::function<core::Result<void, PatcherError>(std::size_t writer)>;

  WritePool(std::size_t threads, std::size_t max_queued_bytes);
  std::size_t threads() const { return lanes_.size(); }
  ~WritePool();  // waits for the queued jobs
  WritePool(const WritePool&) = delete;
  WritePool& operator=(const WritePool&) = delete;

  // Queues `job`, which holds `bytes` until it has run, as number `sequence` of the archive (in
  // rising order); false (and the job dropped) once any job has failed. Queued jobs that come
  // after a failure in the archive are dropped, those before it still run.
  bool submit(const std::string& target, std::size_t bytes, std::size_t sequence, Job job);
  // Waits until every queued job has run.
  void wait_idle();
  // Waits for every queued job; the failure of the earliest sequence, if any failed.
  std::optional<std::pair<std::size_t, PatcherError>> finish();

 private:
  struct Queued {
    std::size_t bytes;
    std::size_t sequence;
    Job job;
  };
  struct Lane {
    std::deque<Queued> jobs;
    bool busy = false;
  };
  void run_lane(std::size_t lane);
  void record_failure(std::size_t sequence, PatcherError error);

  std::mutex mutex_;
  std::condition_variable work_ready_;  // a lane got a job, or the pool stops
  std::condition_variable progressed_;  // a job ended: bytes freed, maybe idle
  std::vector<Lane> lanes_;
  std::size_t queued_bytes_ = 0;
  const std::size_t max_queued_bytes_;
  bool stopping_ = false;
  std::optional<std::pair<std::size_t, PatcherError>> failure_;
  std::vector<std::jthread> threads_;  // last: they start once everything above exists
};

}  // namespace patcher
