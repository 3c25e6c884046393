/*
 * Collects work and scripts under a mutex and drains them from a GLib idle source on the main
 * thread. The first post after a drain schedules that source; later ones ride along until drain
 * takes the whole queue.
 */
#include "platform/gtk/main_queue.hpp"

#include <glib.h>

namespace platform::gtk {

void MainQueue::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  items_.push_back(Item{std::move(work), {}});
  schedule_locked();
}

void MainQueue::post_script(std::string script) {
  std::lock_guard lock(mutex_);
  items_.push_back(Item{nullptr, std::move(script)});
  schedule_locked();
}

bool MainQueue::on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

void MainQueue::schedule_locked() {
  if (scheduled_) return;
  scheduled_ = true;
  g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain_cb, this, nullptr);
}

int MainQueue::drain_cb(void* self) {
  static_cast<MainQueue*>(self)->drain();
  return G_SOURCE_REMOVE;
}

void MainQueue::drain() {
  std::deque<Item> items;
  {
    // Work runs without the lock, so it may post again. As scheduled_ is reset together with the
    // swap, such a post schedules a new drain.
    std::lock_guard lock(mutex_);
    items.swap(items_);
    scheduled_ = false;
  }
  std::string batch;
  auto flush = [&] {
    if (!batch.empty() && runner_) runner_(batch);
    batch.clear();
  };
  for (auto& item : items) {
    if (item.work) {
      flush();
      item.work();
    } else {
      batch += item.script;
    }
  }
  flush();
}

}  // namespace platform::gtk
