// The records the launcher log keeps of commands and events, and the two log commands.
#include "logging/records.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "../core/temp_dir.hpp"
#include "logging/log_commands.hpp"
#include "logging/logged_shell.hpp"

namespace logging {
namespace {

using core::Json;

class NullShell final : public core::Shell {
 public:
  std::vector<std::string> events;
  std::vector<std::string> opened;
  void emit(std::string_view event, const Json&) override { events.emplace_back(event); }
  std::shared_ptr<core::MainWindow> main_window() override { return nullptr; }
  core::Status open_url(const std::string&) override { return {}; }
  core::Status open_path(const std::string& path) override {
    opened.push_back(path);
    return {};
  }
};

Json progress(const char* status, const char* phase, int downloaded) {
  Json p{{"status", status}, {"progress_pct", 10.0}, {"downloaded_bytes", downloaded}, {"total_bytes", 5000},
         {"current_file", "talvex.zip"}, {"message", "m"}};
  if (phase != nullptr) p["phase_key"] = phase;
  return p;
}

TEST(EventRecords, PatchStepsAreWrittenOnChangeAndFailuresWithTheirCode) {
  EventRecorder recorder;
  std::vector<std::string> written;
  const std::pair<const char*, Json> stream[] = {
      {"patch_progress", progress("checking", nullptr, 0)},
      {"patch_progress", progress("downloading", "game", 100)},
      {"patch_progress", progress("downloading", "game", 2000)},  // same step: no record
      {"patch_progress", progress("extracting", "game", 5000)},
      {"patch_progress", Json{{"status", "error"}, {"error_code", "network"}, {"message", "Update error: timed out"}}},
      {"client_crashed", Json{{"kind", "signal"}, {"exit_code", 139}, {"crash_id", "c-1"}, {"message", "m"}}},
      {"client_exited", Json(nullptr)},
  };
  for (const auto& [event, payload] : stream) {
    if (auto record = recorder.record(event, payload)) written.push_back(record->text);
  }
  EXPECT_EQ(written, (std::vector<std::string>{
                         "update checking, 0 of 5000 bytes",
                         "update downloading in phase game, 100 of 5000 bytes",
                         "update extracting in phase game, 5000 of 5000 bytes",
                         "update failed: network: Update error: timed out",
                         "client crashed: kind signal, exit code 139, crash c-1",
                         "client exited normally",
                     }));
}

TEST(EventRecords, TheSignInUrlAndUpdaterChunksAreNeverWritten) {
  EventRecorder recorder;
  const std::string url = "http://127.0.0.1:1/auth?state=STATE-SECRET&code_challenge=CHALLENGE";
  auto login = recorder.record("auth_login_url", Json{{"authorizationUrl", url}});
  ASSERT_TRUE(login);
  EXPECT_EQ(login->text.find("STATE-SECRET"), std::string::npos);
  EXPECT_FALSE(recorder.record("platform.updater_progress", Json{{"event", "Progress"}, {"chunkLength", 10}}));
  // The opener's failure and the missing keyring are written with their reasons, not the address.
  auto no_browser =
      recorder.record("auth_browser_open_failed", Json{{"authorizationUrl", url}, {"error", "xdg-open exited with status 3"}});
  ASSERT_TRUE(no_browser);
  EXPECT_EQ(no_browser->level, Level::Warn);
  EXPECT_EQ(no_browser->text, "sign-in: no browser could be opened (xdg-open exited with status 3); the page's address "
                              "is shown to the player");
  auto no_keyring = recorder.record("auth_keyring_unavailable", Json{{"reason", "no session bus"}});
  ASSERT_TRUE(no_keyring);
  EXPECT_EQ(no_keyring->text, "sign-in will not be remembered after a restart: no Secret Service keyring could keep "
                              "it (no session bus)");
  auto started = recorder.record("platform.updater_progress", Json{{"event", "Started"}, {"contentLength", 123}});
  ASSERT_TRUE(started);
  EXPECT_EQ(started->text, "self-update download started, 123 bytes");
}

class LogCommandsTest : public ::testing::Test {
 protected:
  core_test::TempDir dir;
  runtime::Runtime rt{2, 2};
  commands::Dispatcher dispatcher{rt};
  NullShell shell;
  std::shared_ptr<Log> log = Log::open(dir.path() / "logs");

  commands::CommandResult call(const std::string& name, const Json& args) {
    std::promise<commands::CommandResult> done;
    auto answer = done.get_future();
    dispatcher.dispatch(name, args, [&done](commands::CommandResult r) { done.set_value(std::move(r)); });
    return answer.get();
  }
  std::string text() {
    std::ifstream in(dir.path() / "logs" / std::string(kFileName));
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
};

TEST_F(LogCommandsTest, CommandsAreRecordedWithOutcomeButNeverTheirArguments) {
  dispatcher.add_sync("sign_in", {{"password", commands::ArgType::String}}, [](const commands::Args&) -> commands::CommandResult {
    return core::fail(std::string("auth_failed: The sign-in was refused"));
  });
  dispatcher.add_sync("get_token", {}, [](const commands::Args&) -> commands::CommandResult {
    return Json{{"accessToken", "AT-IN-RESULT"}};
  });
  dispatcher.add_sync("platform.window_set_title", {}, [](const commands::Args&) -> commands::CommandResult {
    return Json(nullptr);
  });
  register_log_commands(dispatcher, shell, log);
  record_commands(dispatcher, log);
  EXPECT_TRUE(call("platform.window_set_title", Json::object()));  // follows the progress: no record
  EXPECT_FALSE(call("sign_in", Json{{"password", "hunter2-PASSWORD"}}));
  EXPECT_TRUE(call("get_token", Json::object()));
  ASSERT_TRUE(call("write_log", Json{{"level", "warn"}, {"scope", "patch"}, {"message", "open_install_dir_failed {\"error\":\"x\"}"}}));
  EXPECT_FALSE(call("write_log", Json{{"level", "warn"}}));  // the message is required
  const std::string all = text();
  EXPECT_NE(all.find("warning command sign_in failed in "), std::string::npos) << all;
  EXPECT_NE(all.find("ms: auth_failed: The sign-in was refused"), std::string::npos) << all;
  EXPECT_NE(all.find("info  command get_token ok in "), std::string::npos) << all;
  EXPECT_NE(all.find("warning interface [patch] open_install_dir_failed {\"error\":\"x\"}"), std::string::npos) << all;
  EXPECT_EQ(all.find("command write_log ok"), std::string::npos) << all;  // its line is the record
  EXPECT_EQ(all.find("window_set_title"), std::string::npos) << all;
  EXPECT_NE(all.find("command write_log failed"), std::string::npos) << all;
  EXPECT_EQ(all.find("hunter2-PASSWORD"), std::string::npos) << all;
  EXPECT_EQ(all.find("AT-IN-RESULT"), std::string::npos) << all;
}

TEST_F(LogCommandsTest, OpenLogsDirectoryShowsTheLogFolderAndEventsPassThroughTheLoggedShell) {
  register_log_commands(dispatcher, shell, log);
  ASSERT_TRUE(call("open_logs_directory", Json::object()));
  EXPECT_EQ(shell.opened, (std::vector<std::string>{(dir.path() / "logs").string()}));
  LoggedShell logged(shell, log);
  logged.emit("client_exited", Json(nullptr));
  EXPECT_EQ(shell.events, (std::vector<std::string>{"client_exited"}));
  EXPECT_NE(text().find("client exited normally"), std::string::npos);
  // A host without a log file answers with an error instead of opening nothing.
  commands::Dispatcher other(rt);
  register_log_commands(other, shell, Log::closed());
  std::promise<commands::CommandResult> done;
  other.dispatch("open_logs_directory", Json::object(), [&done](commands::CommandResult r) { done.set_value(std::move(r)); });
  EXPECT_FALSE(done.get_future().get());
}

}  // namespace
}  // namespace logging
