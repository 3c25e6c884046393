#include "runtime/elastic_pool.hpp"

#include <algorithm>

namespace runtime {

ElasticPool::ElasticPool(unsigned min_threads, unsigned max_threads, std::chrono::steady_clock::duration idle_timeout)
    : min_threads_(std::max(1u, min_threads)),
      max_threads_(std::max(std::max(1u, min_threads), max_threads)),
      idle_timeout_(idle_timeout),
      keep_running_(asio::make_work_guard(static_cast<asio::io_context&>(*this))) {
  std::lock_guard lock(mutex_);
  for (unsigned i = 0; i < min_threads_; ++i) start_worker_locked(true);
}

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
  while (load_.load() > threads_.load() && threads_.load() < max_threads_) start_worker_locked(false);
}

void ElasticPool::start_worker_locked(bool permanent) {
  auto self = workers_.emplace(workers_.end());
  const unsigned now = threads_.fetch_add(1) + 1;
  unsigned peak = peak_.load();
  while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
  }
  self->thread = std::thread([this, self, permanent] { work(self, permanent); });
}

void ElasticPool::work(std::list<Worker>::iterator self, bool permanent) {
  if (permanent) {
    run();
  } else {
    // An extra thread serves until it has been idle for a whole timeout and may leave.
    while (!stopped()) {
      if (run_one_for(idle_timeout_) == 0 && !stopped() && retire(self)) return;
    }
  }
  threads_.fetch_sub(1);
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
