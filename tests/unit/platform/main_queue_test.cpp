/*
 * Tests the queue that carries work and scripts from other threads to the GLib main loop. post and
 * post_script only enqueue; the items run when the default main context is iterated, which these
 * tests do by hand in iterate_until. Neighbouring scripts are joined into one call, but never
 * across a piece of work posted between them.
 */
#include "platform/gtk/main_queue.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace platform::gtk {
namespace {

// Runs the default main context until `done` or a time limit.
void iterate_until(const std::function<bool()>& done) {
  // The monotonic clock counts microseconds, so this is five seconds from now. A queue that stalls
  // then fails the check after the loop instead of hanging the test.
  const gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
  while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE);
}

TEST(MainQueue, RunsWorkInOrderAndBatchesScriptsBetweenIt) {
  // Makes this thread the owner of the default context, so that it may iterate it. The release at
  // the end pairs with this.
  ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
  MainQueue queue;
  std::vector<std::string> seen;
  queue.set_script_runner([&](const std::string& script) { seen.push_back("js:" + script); });
  queue.post_script("a;");
  queue.post_script("b;");
  queue.post([&] { seen.push_back("work1"); });
  queue.post_script("c;");
  queue.post([&] { seen.push_back("work2"); });
  iterate_until([&] { return seen.size() == 4; });
  EXPECT_EQ(seen, (std::vector<std::string>{"js:a;b;", "work1", "js:c;", "work2"}));
  g_main_context_release(g_main_context_default());
}

TEST(MainQueue, KeepsEachThreadsOrderAndRunsOnTheMainThread) {
  ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
  MainQueue queue;
  EXPECT_TRUE(MainQueue::on_main_thread());
  std::string scripts;
  queue.set_script_runner([&](const std::string& script) { scripts += script; });
  bool all_on_main = true;
  // A plain int is enough: the threads only post the closures, and those run on this thread.
  int work_done = 0;
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      EXPECT_FALSE(MainQueue::on_main_thread());
      for (int i = 0; i < kEach; ++i) {
        queue.post_script(std::to_string(t) + ":" + std::to_string(i) + ";");
        queue.post([&] {
          all_on_main = all_on_main && MainQueue::on_main_thread();
          ++work_done;
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Each thread posts a script before its work, so when all 4 * 500 = 2000 pieces of work have run
  // in order, the scripts have run too.
  iterate_until([&] { return work_done == kThreads * kEach; });
  EXPECT_EQ(work_done, kThreads * kEach);
  EXPECT_TRUE(all_on_main);
  for (int t = 0; t < kThreads; ++t) {
    std::size_t last = 0;
    for (int i = 0; i < kEach; ++i) {
      // The semicolon keeps "1:5;" from matching inside "1:50;".
      const auto at = scripts.find(std::to_string(t) + ":" + std::to_string(i) + ";");
      ASSERT_NE(at, std::string::npos);
      if (i > 0) {
        EXPECT_GT(at, last) << t << ":" << i;
      }
      last = at;
    }
  }
  g_main_context_release(g_main_context_default());
}

}  // namespace
}  // namespace platform::gtk
