#include "platform/platform_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <mutex>
#include <vector>

namespace platform {
namespace {

using commands::CommandResult;
using core::Json;

// Records what the commands ask of the shell and its window.
class RecordingShell final : public core::Shell {
 public:
  // Shares the shell's log, so calls on the window and on the shell end up in one list in the
  // order they were made.
  class Window final : public core::MainWindow {
   public:
    explicit Window(std::vector<std::string>& log) : log_(log) {}
    void hide() override { log_.push_back("hide"); }
    void show() override { log_.push_back("show"); }
    void unminimize() override { log_.push_back("unminimize"); }
    void focus() override { log_.push_back("focus"); }
    void close() override { log_.push_back("close"); }
    void set_title(const std::string& title) override { log_.push_back("title " + title); }
    void set_progress(const core::ProgressBarState&) override { log_.push_back("progress"); }
    void request_attention(core::AttentionKind) override { log_.push_back("attention"); }

   private:
    std::vector<std::string>& log_;
  };

  void emit(std::string_view event, const Json& payload) override {
    log.push_back("event " + std::string(event) + " " + payload.dump());
  }
  // A null pointer stands for a main window that is gone.
  std::shared_ptr<core::MainWindow> main_window() override { return has_window ? window : nullptr; }
  core::Status open_url(const std::string& url) override {
    // Logged before the error is returned, so a failed attempt still shows in the log.
    log.push_back("open " + url);
    if (!open_error.empty()) return core::fail(open_error);
    return {};
  }
  core::Status open_path(const std::string& path) override { return open_url(path); }

  std::vector<std::string> log;
  bool has_window = true;
  std::string open_error;
  // Declared after `log`, because the window keeps a reference to it.
  std::shared_ptr<Window> window = std::make_shared<Window>(log);
};

class PlatformCommandsTest : public ::testing::Test {
 protected:
  PlatformCommandsTest() : runtime_(2, 2), platform_(runtime_), launcher_(runtime_) {
    services_.notification_permission = [this](bool request) {
      shell_.log.push_back(request ? "permission requested" : "permission read");
      return std::string("granted");
    };
    // Tests change services_ after this call and expect the commands to notice, so the registered
    // commands must work on this object and not on a copy.
    register_platform_commands(platform_, services_);
    // One command on the other dispatcher, which shows that a name without the prefix gets there.
    launcher_.add_sync("close_launcher", {}, [](const commands::Args&) -> CommandResult { return Json("launcher"); });
  }

  // Turns the callback into a plain return value: the promise is filled by the callback, and get()
  // blocks until then. A command that never answers would hang the test here.
  CommandResult call(const std::string& name, const Json& args = Json::object()) {
    std::promise<CommandResult> answer;
    route_invocation(platform_, launcher_, name, args, [&answer](CommandResult r) { answer.set_value(std::move(r)); });
    return answer.get_future().get();
  }

  // Members are destroyed in reverse order, so the runtime outlives the dispatchers that use it,
  // and shell_ must come before services_, which is built from it.
  runtime::Runtime runtime_;
  RecordingShell shell_;
  PlatformServices services_{shell_, "0.16.5"};
  commands::Dispatcher platform_;
  commands::Dispatcher launcher_;
};

TEST_F(PlatformCommandsTest, RoutesByPrefixAndRefusesWhatIsNotListed) {
  EXPECT_EQ(*call("platform.app_version"), Json("0.16.5"));
  EXPECT_EQ(*call("close_launcher"), Json("launcher"));
  EXPECT_EQ(call("no_such_command").error(), "unknown command: no_such_command");
  // A command that does not exist, a wrong letter case, the bare prefix and a plausible but
  // unlisted name get the same refusal. None of them may reach the shell, which the empty log
  // confirms.
  for (const char* name : {"platform.window_minimize", "platform.app_Version", "platform.", "platform.shell_execute"}) {
    auto refused = call(name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error(), std::string(name) + " is not allowed: it is not on the launcher's permission list");
  }
  EXPECT_TRUE(shell_.log.empty());
}

TEST_F(PlatformCommandsTest, WindowCommandsReachTheMainWindow) {
  EXPECT_EQ(*call("platform.window_set_title", {{"title", "[42%] Talvex Launcher"}}), Json(nullptr));
  EXPECT_EQ(*call("platform.window_close"), Json(nullptr));
  // The argument is checked before the window is touched, so this call leaves no entry in the log
  // below.
  EXPECT_EQ(call("platform.window_set_title", Json::object()).error(),
            "invalid argument 'title' of command platform.window_set_title: expected a string (required)");
  EXPECT_EQ(shell_.log, (std::vector<std::string>{"title [42%] Talvex Launcher", "close"}));
  shell_.has_window = false;
  // Without a window the command still succeeds and does nothing, so the log stays at two entries.
  EXPECT_EQ(*call("platform.window_close"), Json(nullptr));
  EXPECT_EQ(shell_.log.size(), 2u);
}

TEST_F(PlatformCommandsTest, OpensOnlyWebAndMailLinks) {
  EXPECT_EQ(*call("platform.open_url", {{"url", "https://wiki.talvex.com/"}}), Json(nullptr));
  EXPECT_EQ(*call("platform.open_url", {{"url", "mailto:help@talvex.com"}}), Json(nullptr));
  // The command checks the scheme itself: the recording shell would accept these, yet none of them
  // appears in the log at the end.
  for (const char* url : {"file:///home", "/usr/share/applications/x.desktop", "javascript:1", ""}) {
    auto refused = call("platform.open_url", {{"url", url}});
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error(), "refusing to open " + std::string(url) + ": only http, https and mailto URLs");
  }
  shell_.open_error = "xdg-open was not found on PATH";
  // An allowed URL whose opener fails passes the shell's own error on to the page.
  EXPECT_EQ(call("platform.open_url", {{"url", "http://x.test/"}}).error(), "xdg-open was not found on PATH");
  EXPECT_EQ(shell_.log, (std::vector<std::string>{"open https://wiki.talvex.com/", "open mailto:help@talvex.com",
                                                  "open http://x.test/"}));
}

TEST_F(PlatformCommandsTest, ServicesThatAreMissingAnswerWithAnError) {
  EXPECT_EQ(call("platform.updater_check").error(), "the updater is not available");
  EXPECT_EQ(call("platform.updater_download_and_install", {{"handle", 1}}).error(), "the updater is not available");
  // The type of the argument is checked before the service is looked up, so a wrong handle is
  // reported even though there is no updater.
  EXPECT_EQ(call("platform.updater_download_and_install", {{"handle", "one"}}).error(),
            "invalid argument 'handle' of command platform.updater_download_and_install: expected an unsigned integer");
  EXPECT_EQ(call("platform.restart").error(), "process control is not available");
  EXPECT_EQ(call("platform.notify", {{"title", "t"}}).error(), "notifications are not available");
}

TEST_F(PlatformCommandsTest, FolderChooserAnswersWhenThePlayerHasChosen) {
  EXPECT_EQ(call("platform.choose_folder").error(), "the folder chooser is not available");
  std::vector<std::thread> choosers;
  std::vector<std::string> asked;
  std::optional<std::string> next = "/mnt/games/talvex";
  services_.choose_folder = [&](std::string title, std::string start, std::function<void(std::optional<std::string>)> done) {
    asked.push_back(title + " @ " + start);
    // The chooser answers later, from another thread, as the window's main loop does.
    choosers.emplace_back([done = std::move(done), answer = next] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      done(answer);
    });
  };
  EXPECT_EQ(*call("platform.choose_folder", {{"title", "Choose"}, {"startDir", "/home/p"}}), Json("/mnt/games/talvex"));
  next.reset();
  EXPECT_EQ(*call("platform.choose_folder", {{"title", "Choose"}}), Json(nullptr));
  for (auto& t : choosers) t.join();
  EXPECT_EQ(asked, (std::vector<std::string>{"Choose @ /home/p", "Choose @ "}));
}

TEST_F(PlatformCommandsTest, ABuildWithoutSelfUpdateOffersNothing) {
  services_.self_update_disabled = true;
  // Null means that there is no update, so the page sees nothing to offer instead of an error.
  // Only an actual install attempt is told why.
  EXPECT_EQ(*call("platform.updater_check"), Json(nullptr));
  EXPECT_EQ(call("platform.updater_download_and_install", {{"handle", 1}}).error(),
            "the self-updater is turned off in this build");
}

TEST_F(PlatformCommandsTest, RestartWaitsForTheGameClientToExit) {
  // The new image cannot start (no such file), so the command answers with that error, which
  // shows when the restart was tried.
  ProcessControl process("/nonexistent/talvex-launcher", {});
  std::vector<std::string> order;
  // Guards `order`, which is written by this thread and by callbacks that may run on the runtime's
  // threads.
  std::mutex mutex;
  // Runs just before the restart is tried, so its entry marks that moment.
  process.set_before_restart([&] {
    std::lock_guard lock(mutex);
    order.push_back("restart");
  });
  std::promise<void> client_exit;
  auto exited = client_exit.get_future().share();
  services_.process = &process;
  // The task ends only when client_exit is set, as if the slot were held by a running game. The
  // wait goes to spawn_blocking because it would otherwise hold up a thread that runs tasks.
  services_.hold_client_slot = [this, exited]() -> runtime::Task<void> {
    return runtime::spawn_blocking(runtime_, [exited] { exited.wait(); });
  };
  services_.release_client_slot = [&] {
    std::lock_guard lock(mutex);
    order.push_back("slot released");
  };
  std::promise<CommandResult> answer;
  // Routed by hand instead of through call(), which would block here: the answer cannot come
  // before client_exit is set further down.
  route_invocation(platform_, launcher_, "platform.restart", Json::object(),
                   [&answer](CommandResult r) { answer.set_value(std::move(r)); });
  auto answered = answer.get_future();
  // The timeout is the expected result: 300 ms without an answer while the client is still
  // running.
  EXPECT_EQ(answered.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout) << "restarted while the client ran";
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(order.empty());
    // Added before client_exit is set, so this entry is sure to precede the restart's.
    order.push_back("client exited");
  }
  client_exit.set_value();
  // The limit turns a restart that never happens into a failed test instead of a hang.
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(answered.get().error(), "cannot restart /nonexistent/talvex-launcher: No such file or directory");
  // The restart failed, so launches are possible again.
  EXPECT_EQ(order, (std::vector<std::string>{"client exited", "restart", "slot released"}));
}

TEST_F(PlatformCommandsTest, NotificationPermissionPassesTheRequestFlag) {
  EXPECT_EQ(*call("platform.notification_permission", {{"request", false}}), Json("granted"));
  EXPECT_EQ(*call("platform.notification_permission", {{"request", true}}), Json("granted"));
  // A missing `request` counts as false, so the user is prompted only when the page asks for it.
  EXPECT_EQ(*call("platform.notification_permission"), Json("granted"));
  EXPECT_EQ(shell_.log, (std::vector<std::string>{"permission read", "permission requested", "permission read"}));
}

}  // namespace
}  // namespace platform
