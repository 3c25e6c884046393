#include "runtime/elastic_pool.hpp"

#include <algorithm>

namespace runtime {

ElasticPool::ElasticPool(unsigned min_threads, unsigned max_threads, std::chrono::steady_clock::duration idle_timeout)
    : min_threads_(std::max(1u, min_threads)),
      max_threads_(std::max(std::max(1u, min_threads), max_threads)),
      idle_timeout_(idle_timeout),
      keep_running_(asio::make_work_guard(static_cast<asio::io_context&>(*this))),
      quiet_timer_(static_cast<asio::io_context&>(*this)) {
  std::lock_guard lock(mutex_);
  for (unsigned i = 0; i < min_threads_; ++i) start_worker_locked();
}

namespace {
// Set on a worker thread that ran one of its pool's leave requests.
thread_local const ElasticPool* t_asked_to_leave = nullptr;
}  // namespace

ElasticPool::~ElasticPool() {
  stop();
  join();
}

bool ElasticPool::running_in_this_thread() const noexcept {
  return const_cast<ElasticPool*>(this)->asio::io_context::get_executor().running_in_this_thread();
}

void ElasticPool::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    quiet_timer_.cancel();
  }
  keep_running_.reset();
  asio::io_context::stop();
}

void ElasticPool::join() {
  std::list<Worker> all;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    all.swap(workers_);
  }
  for (auto& worker : all) {
    if (worker.thread.joinable() && worker.thread.get_id() != std::this_thread::get_id()) worker.thread.join();
    else if (worker.thread.joinable()) worker.thread.detach();
  }
}

void ElasticPool::grow_if_needed(std::size_t load) {
  if (load <= threads_.load() || threads_.load() >= max_threads_) return;
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  // Threads that left earlier are joined here, so finished workers never pile up.
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->finished) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  // The load read now, not the caller's: several callers may have raced to this point.
  while (load_.load() > threads_.load() && threads_.load() < max_threads_) start_worker_locked();
}

void ElasticPool::start_worker_locked() {
  auto self = workers_.emplace(workers_.end());
  const unsigned now = threads_.fetch_add(1) + 1;
  unsigned peak = peak_.load();
  while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
  }
  self->thread = std::thread([this, self] { work(self); });
}

// Every thread serves alike; the one that runs a leave request goes if the pool still has more
// threads than its minimum and less work than threads. (asio's run_one_for would wake each idle
// thread every second to look at its clock.)
void ElasticPool::work(std::list<Worker>::iterator self) {
  while (run_one() != 0) {
    if (t_asked_to_leave != this) continue;
    t_asked_to_leave = nullptr;
    if (retire(self)) return;
  }
  threads_.fetch_sub(1);
}

void ElasticPool::start_quiet_spell() {
  if (threads_.load() <= min_threads_) return;  // the common case, without the lock
  std::lock_guard lock(mutex_);
  if (stopping_ || threads_.load() <= min_threads_) return;
  quiet_timer_.expires_after(idle_timeout_);  // a spell already running starts again
  quiet_timer_.async_wait([this](const std::error_code& error) {
    if (!error) end_quiet_spell();
  });
}

// Still quiet after the whole spell: one leave request for each thread above the minimum.
void ElasticPool::end_quiet_spell() {
  if (load_.load() != 0) return;
  const unsigned extra = threads_.load() > min_threads_ ? threads_.load() - min_threads_ : 0;
  for (unsigned i = 0; i < extra; ++i) {
    asio::post(static_cast<asio::io_context&>(*this), [this] { t_asked_to_leave = this; });
  }
}

bool ElasticPool::retire(std::list<Worker>::iterator self) {
  std::lock_guard lock(mutex_);
  if (stopping_ || threads_.load() <= min_threads_) return false;
  if (load_.load() >= threads_.load()) return false;  // work arrived meanwhile: stay
  threads_.fetch_sub(1);
  self->finished = true;
  return true;
}

}  // namespace runtime
