// A thread pool that starts with a few threads and adds one whenever more work is queued or running
// than it has threads, up to a limit. Threads above the minimum leave again after a quiet spell, so
// an idle launcher holds only the minimum. Idle threads sleep until work or that spell's end wakes
// them: nothing polls.
//
// The pool is an io_context, so timers and sockets made from its executors are served by its own
// threads; `asio::post(pool, fn)` and `pool.get_executor()` work as with asio::thread_pool.
#pragma once

#include <asio/execution.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace runtime {

class ElasticPool : public asio::io_context {
 public:
  class executor_type;

  // min_threads start at once (at least 1); the pool never holds more than max_threads.
  ElasticPool(unsigned min_threads, unsigned max_threads,
              std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(30));
  ~ElasticPool();  // stops and joins every thread
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  executor_type get_executor() noexcept;

  // Lets running handlers finish and runs nothing more.
  void stop();
  void join();

  // Threads alive now, and the most that were ever alive at once.
  unsigned threads() const { return threads_.load(); }
  unsigned peak_threads() const { return peak_.load(); }
  unsigned max_threads() const { return max_threads_; }
  bool running_in_this_thread() const noexcept;

 private:
  struct Worker {
    std::thread thread;
    bool finished = false;
  };
  struct LoadGuard {
    ElasticPool* pool;
    ~LoadGuard() {
      if (pool->load_.fetch_sub(1) == 1) pool->start_quiet_spell();
    }
  };

  template <class F>
  void submit(F&& fn);
  void grow_if_needed(std::size_t load);
  void start_worker_locked();
  void work(std::list<Worker>::iterator self);
  void start_quiet_spell();
  void end_quiet_spell();
  bool retire(std::list<Worker>::iterator self);

  const unsigned min_threads_;
  const unsigned max_threads_;
  const std::chrono::steady_clock::duration idle_timeout_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
  std::atomic<std::size_t> load_{0};  // handlers queued or running
  std::atomic<unsigned> threads_{0};
  std::atomic<unsigned> peak_{0};
  std::mutex mutex_;
  std::list<Worker> workers_;
  asio::steady_timer quiet_timer_;  // runs from the moment no work is left; guarded by mutex_
  bool stopping_ = false;
};

// Like asio's pool executors: blocking.possibly (the default) runs a function inline when the caller
// is already on one of the pool's threads; blocking.never always queues it.
class ElasticPool::executor_type {
 public:
  explicit executor_type(ElasticPool& pool, bool never_inline = false) noexcept
      : pool_(&pool), never_inline_(never_inline) {}

  ElasticPool& query(asio::execution::context_t) const noexcept { return *pool_; }
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return never_inline_ ? asio::execution::blocking_t(asio::execution::blocking.never)
                         : asio::execution::blocking_t(asio::execution::blocking.possibly);
  }
  executor_type require(asio::execution::blocking_t::never_t) const noexcept { return executor_type(*pool_, true); }
  executor_type require(asio::execution::blocking_t::possibly_t) const noexcept { return executor_type(*pool_, false); }

  template <class F>
  void execute(F&& fn) const {
    if (!never_inline_ && pool_->running_in_this_thread()) {
      std::decay_t<F> local(std::forward<F>(fn));
      std::move(local)();
      return;
    }
    pool_->submit(std::forward<F>(fn));
  }
  bool running_in_this_thread() const noexcept { return pool_->running_in_this_thread(); }

  friend bool operator==(const executor_type& a, const executor_type& b) noexcept {
    return a.pool_ == b.pool_ && a.never_inline_ == b.never_inline_;
  }
  friend bool operator!=(const executor_type& a, const executor_type& b) noexcept { return !(a == b); }

 private:
  ElasticPool* pool_;
  bool never_inline_;
};

inline ElasticPool::executor_type ElasticPool::get_executor() noexcept { return executor_type(*this); }

template <class F>
void ElasticPool::submit(F&& fn) {
  grow_if_needed(load_.fetch_add(1) + 1);
  // A plain wrapper: the function runs on the io_context itself, never on an executor of its own.
  asio::post(static_cast<asio::io_context&>(*this),
             [this, fn = std::decay_t<F>(std::forward<F>(fn))]() mutable {
               LoadGuard done{this};
               std::move(fn)();
             });
}

}  // namespace runtime
