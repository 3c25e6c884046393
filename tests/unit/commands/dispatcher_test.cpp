#include "commands/dispatcher.hpp"
#include "commands/launch_commands.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "commands/app.hpp"
#include "commands/events.hpp"
#include "commands/window_commands.hpp"

namespace commands {
namespace {

struct Call {
  // Starts as a failure, so a Call that was never filled in cannot pass for a success.
  CommandResult result = core::fail(std::string("no reply"));
  int replies = 0;
};

class DispatcherTest : public ::testing::Test {
 protected:
  // Declared before the dispatcher that is built on it, so it is also destroyed after it.
  runtime::Runtime rt{2, 2};
  Dispatcher dispatcher{rt};
  int sync_runs = 0;
  // Atomic because several of these tasks may be running at the same time.
  std::atomic<int> async_runs{0};

  void SetUp() override {
    // Arguments are optional unless marked otherwise. The handler counts its runs, which lets a
    // test prove that it was not entered.
    dispatcher.add_sync("echo_dir",
                        {{"installDir", ArgType::String}, {"force", ArgType::Boolean}, {"n", ArgType::UnsignedInteger}},
                        [this](const Args& args) -> CommandResult {
                          ++sync_runs;
                          Json out = Json::object();
                          out["installDir"] = args.string("installDir") ? Json(*args.string("installDir")) : Json();
                          out["force"] = args.boolean("force").value_or(false);
                          return out;
                        });
    // The third value makes the argument required: leaving it out and passing null are both
    // refused.
    dispatcher.add_sync("needs_prefs", {{"preferences", ArgType::Object, true}},
                        [this](const Args&) -> CommandResult {
                          ++sync_runs;
                          return Json(nullptr);
                        });
    // The 20 ms sleep is the measure for two tests: eight dispatches must take less, and the
    // observed duration must be at least that. Args is taken by value because the coroutine
    // outlives the dispatch call, and a reference could dangle after the sleep.
    dispatcher.add_async("slow_list", {{"args", ArgType::StringArray}},
                         [this](Args args) -> runtime::Task<CommandResult> {
                           ++async_runs;
                           co_await runtime::sleep_for(std::chrono::milliseconds(20));
                           co_return Json(args.string_array("args").value_or(std::vector<std::string>{}).size());
                         });
  }

  // Turns the callback into a blocking call. It waits until the reply has come, which keeps the
  // captured promise alive for it; a command that never replied would hang the test here.
  Call call(const std::string& name, const Json& args) {
    std::promise<CommandResult> done;
    auto future = done.get_future();
    Call c;
    dispatcher.dispatch(name, args, [&done](CommandResult r) { done.set_value(std::move(r)); });
    c.result = future.get();
    return c;
  }
};

TEST_F(DispatcherTest, SyncCommandReadsOptionalArgumentsAndIgnoresOthers) {
  auto c = call("echo_dir", Json{{"installDir", "/games"}, {"force", nullptr}, {"unknownKey", 5}});
  ASSERT_TRUE(c.result.ok()) << c.result.error();
  EXPECT_EQ(c.result.value()["installDir"], "/games");
  EXPECT_EQ(c.result.value()["force"], false);  // null means not given
  // Null in place of the whole argument object counts as no arguments, whereas an array is refused
  // in the next test.
  auto empty = call("echo_dir", Json(nullptr));
  ASSERT_TRUE(empty.result.ok());
  EXPECT_TRUE(empty.result.value()["installDir"].is_null());
}

TEST_F(DispatcherTest, ArgumentErrorsDoNoWork) {
  // Covers wrong types, a negative number for an unsigned argument, a required argument that is
  // absent or null, and a string array with one bad element.
  const std::pair<std::string, Json> bad[] = {
      {"echo_dir", Json{{"installDir", 5}}},
      {"echo_dir", Json{{"force", "yes"}}},
      {"echo_dir", Json{{"n", -1}}},
      {"echo_dir", Json::array()},
      {"needs_prefs", Json::object()},
      {"needs_prefs", Json{{"preferences", nullptr}}},
      {"needs_prefs", Json{{"preferences", "x"}}},
      {"slow_list", Json{{"args", Json::array({"a", 1})}}},
  };
  for (const auto& [name, args] : bad) {
    auto c = call(name, args);
    ASSERT_FALSE(c.result.ok()) << name << " " << args.dump();
    EXPECT_NE(c.result.error().find("invalid argument"), std::string::npos) << c.result.error();
  }
  // Arguments are checked before the handler starts, so a refused call has no side effects.
  EXPECT_EQ(sync_runs, 0);
  EXPECT_EQ(async_runs.load(), 0);
}

// Names must match exactly, including case and trailing spaces. An unknown name makes dispatch
// return false and still sends a reply.
TEST_F(DispatcherTest, UnknownAndDifferentlyCasedNamesAreNotFound) {
  for (const char* name : {"no_such_command", "Echo_Dir", "echo_dir "}) {
    std::optional<CommandResult> result;
    // The result is read right after this call without waiting, so the reply must come before
    // dispatch returns.
    EXPECT_FALSE(dispatcher.dispatch(name, Json::object(), [&](CommandResult r) { result.emplace(std::move(r)); }));
    ASSERT_TRUE(result && !result->ok());
    EXPECT_EQ(result->error(), unknown_command_error(name));
  }
}

TEST_F(DispatcherTest, AsyncCommandsReturnAtOnceAndRunConcurrently) {
  std::vector<std::future<CommandResult>> futures;
  // Sized once and never grown, because each callback keeps a reference to its element and a
  // reallocation would leave it dangling.
  std::vector<std::promise<CommandResult>> promises(8);
  const auto start = std::chrono::steady_clock::now();
  for (auto& p : promises) {
    futures.push_back(p.get_future());
    dispatcher.dispatch("slow_list", Json{{"args", Json::array({"a", "b"})}},
                        [&p](CommandResult r) { p.set_value(std::move(r)); });
  }
  // Dispatch itself never waits for the task.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
  // Waiting for all eight also keeps the promises alive until their callbacks have used them.
  for (auto& f : futures) {
    auto r = f.get();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), 2);
  }
  EXPECT_EQ(async_runs.load(), 8);
}

TEST_F(DispatcherTest, TheObserverSeesEveryCallOnceWithItsOutcomeAndDuration) {
  struct Seen {
    std::string name;
    bool ok;
    std::string error;
    std::chrono::steady_clock::duration duration;
  };
  // The outcome of an async command may be reported from a runtime thread while the test thread
  // owns the vector.
  std::mutex mutex;
  std::vector<Seen> seen;
  dispatcher.set_observer([&](const CommandOutcome& outcome) {
    std::lock_guard lock(mutex);
    seen.push_back({std::string(outcome.name), outcome.result.ok(),
                    outcome.result.ok() ? std::string() : outcome.result.error(), outcome.duration});
  });
  call("echo_dir", Json{{"installDir", "/games"}});
  // Calls that fail before reaching a handler are observed too, both this bad argument and the
  // unknown name after it.
  call("echo_dir", Json{{"force", "yes"}});
  call("no_such_command", Json::object());
  call("slow_list", Json{{"args", Json::array({"a"})}});
  // call() returns once the reply is in, so finding four entries here relies on the observer being
  // told before the caller is.
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].name, "echo_dir");
  EXPECT_TRUE(seen[0].ok);
  EXPECT_FALSE(seen[1].ok);
  EXPECT_EQ(seen[1].error, argument_error("echo_dir", "force", "a boolean"));
  EXPECT_EQ(seen[2].error, unknown_command_error("no_such_command"));
  EXPECT_EQ(seen[3].name, "slow_list");
  EXPECT_TRUE(seen[3].ok);
  EXPECT_GE(seen[3].duration, std::chrono::milliseconds(20));  // the task's own sleep
}

// Records window operations in call order; the overrides with empty bodies leave no trace in ops.
class RecordingWindow final : public core::MainWindow {
 public:
  std::vector<std::string> ops;
  void hide() override { ops.push_back("hide"); }
  void show() override { ops.push_back("show"); }
  void unminimize() override { ops.push_back("unminimize"); }
  void focus() override { ops.push_back("focus"); }
  void close() override { ops.push_back("close"); }
  void set_title(const std::string&) override {}
  void set_progress(const core::ProgressBarState&) override {}
  void request_attention(core::AttentionKind) override {}
};

class RecordingShell final : public core::Shell {
 public:
  // Tests set this to null to stand for a window that is already closed.
  std::shared_ptr<RecordingWindow> window = std::make_shared<RecordingWindow>();
  void emit(std::string_view, const Json&) override {}
  std::shared_ptr<core::MainWindow> main_window() override { return window; }
  core::Status open_url(const std::string&) override { return {}; }
  core::Status open_path(const std::string&) override { return {}; }
};

TEST(WindowCommands, CloseLauncherClosesTheMainWindowAndAnswersNull) {
  runtime::Runtime rt{1, 1};
  RecordingShell shell;
  AppContext app(rt, shell, nullptr);
  Dispatcher dispatcher(rt);
  register_window_commands(dispatcher, app);
  std::optional<CommandResult> result;
  dispatcher.dispatch("close_launcher", Json::object(), [&](CommandResult r) { result.emplace(std::move(r)); });
  ASSERT_TRUE(result && result->ok());
  EXPECT_TRUE(result->value().is_null());
  EXPECT_EQ(shell.window->ops, std::vector<std::string>{"close"});

  shell.window = nullptr;  // closed already: still answers null
  dispatcher.dispatch("close_launcher", Json::object(), [&](CommandResult r) { result.emplace(std::move(r)); });
  EXPECT_TRUE(result->ok());
}

TEST(LaunchCommands, TheRestartHoldsTheClientSlotOnceTheClientHasExited) {
  runtime::Runtime rt{1, 2};
  RecordingShell shell;
  AppContext app(rt, shell, nullptr);
  Dispatcher dispatcher(rt);
  register_launch_commands(dispatcher, app);
  // The folder does not exist, so a launch fails even when the slot is free. What matters is which
  // error comes back: kClientAlreadyRunning means the slot was taken.
  const auto launch_error = [&] {
    std::promise<CommandResult> answer;
    dispatcher.dispatch("launch_game", Json{{"installDir", "/nonexistent"}},
                        [&](CommandResult r) { answer.set_value(std::move(r)); });
    return answer.get_future().get().error();
  };

  rt.block_on(hold_client_slot(app));  // no client: at once, and no launch begins after it
  EXPECT_EQ(launch_error(), kClientAlreadyRunning);
  release_client_slot(app);
  EXPECT_NE(launch_error(), kClientAlreadyRunning);

  // Set directly, so that no real client process is needed.
  app.state.client_running.store(true);  // a client runs
  auto holding = std::async(std::launch::async, [&] { rt.block_on(hold_client_slot(app)); });
  // Still waiting after 200 ms shows that the hold blocks while the client runs. The 10 s limit
  // further down is only an upper bound for a slow machine.
  EXPECT_EQ(holding.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // What the session's claim does when the client has exited.
  app.state.client_running.store(false);
  // The new value is stored before the notify, since a waiter on an atomic that wakes to the old
  // value goes back to sleep.
  app.state.client_running.notify_all();
  EXPECT_EQ(holding.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The hold has taken the slot itself, so no launch can slip in between the client's exit and the
  // restart.
  EXPECT_EQ(launch_error(), kClientAlreadyRunning);
}

TEST(Events, RevealMainWindowUnminimisesShowsAndFocusesInOrder) {
  RecordingShell shell;
  reveal_main_window(shell);
  EXPECT_EQ(shell.window->ops, (std::vector<std::string>{"unminimize", "show", "focus"}));
  shell.window = nullptr;
  reveal_main_window(shell);  // no window: nothing happens
}

}  // namespace
}  // namespace commands
