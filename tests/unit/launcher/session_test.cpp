#include "launcher/session.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <sstream>

#include "core/fs.hpp"
#include "runtime/runtime.hpp"
#include "../core/process_ended.hpp"
#include "../core/temp_dir.hpp"

namespace launcher {
namespace {

using core_test::TempDir;

class SessionTest : public ::testing::Test {
 protected:
  // An installation whose client is the given shell script body.
  ClientLaunchConfig install_client(const std::string& body) {
    const fs::path install = dir_ / "install";
    fs::create_directories(install);
    const fs::path exe = install / "talvex";
    EXPECT_TRUE(core::write_file(exe, "#!/bin/sh\n" + body + "\n", 0755));
    ::chmod(exe.c_str(), 0755);
    ClientLaunchConfig config;
    config.install_dir = install;
    config.user_dir = dir_ / "user";
    config.launched_by_launcher = true;
    return config;
  }

  core::Result<SpawnedClientSession, ClientLaunchError> spawn(ClientLaunchConfig config,
                                                              std::chrono::milliseconds deadline = kHandoffDeadline) {
    return rt_.block_on(spawn_watched_client(rt_, std::move(config), deadline));
  }

  std::optional<crash_report::CrashReport> watch(SpawnedClientSession session) {
    return rt_.block_on(await_client_session(rt_, std::move(session)));
  }

  std::string read(const fs::path& path) {
    auto text = core::read_file(path);
    return text ? *text : "<unreadable>";
  }

  static bool reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }

  runtime::Runtime rt_{2, 4};
  TempDir dir_;
};

TEST_F(SessionTest, ClientGetsArgumentsPayloadAndLog) {
  auto config = install_client(
      "if [ \"$1\" = --version ]; then echo 'Client v2.5.0'; exit 0; fi\n"
      "echo \"cwd=$(pwd)\"; echo \"args=$*\"; echo \"stdin=$(cat)\"; echo oops >&2");
  config.channel = "test";
  config.auth_handoff_payload = R"({"handoff_code":"c-1"})";
  auto session = spawn(config);
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(session->client_version, "2.5.0");
  EXPECT_EQ(session->channel, "test");
  EXPECT_EQ(session->session_id.size(), 36u);
  EXPECT_EQ(session->log_path, dir_ / ("user/logs/client-" + session->session_id + ".log"));
  EXPECT_EQ(session->crash_out_path, dir_ / ("user/crashes/session-" + session->session_id + ".json"));
  EXPECT_TRUE(fs::is_directory(dir_ / "user/crashes"));
  const fs::path log = session->log_path;
  const std::string crash_out = session->crash_out_path.string();
  EXPECT_FALSE(watch(std::move(*session)));  // exit 0
  EXPECT_EQ(read(log), "cwd=" + (dir_ / "install").string() + "\nargs=--user-dir " + (dir_ / "user").string() +
                           " --crash-out " + crash_out +
                           " --channel test --launched-by-launcher --auth-handoff-stdin\n"
                           "stdin={\"handoff_code\":\"c-1\"}\noops\n");
  // The log holds what the client prints: only the user may read it.
  EXPECT_EQ(fs::status(log).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(SessionTest, MissingExecutableAndSpawnFailure) {
  ClientLaunchConfig config;
  config.install_dir = dir_ / "nowhere";
  config.user_dir = dir_ / "user";
  auto missing = spawn(config);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Client executable not found at: " + (dir_ / "nowhere/client").string());

  fs::create_directories(dir_ / "plain");
  ASSERT_TRUE(core::write_file(dir_ / "plain/client", "data", 0644));
  config.install_dir = dir_ / "plain";
  auto refused = spawn(config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Failed to spawn client process: Permission denied");
}

TEST_F(SessionTest, ClientThatIgnoresStdinIsKilledAndReaped) {
  // A wrapper script that starts the game without exec and never reads its input.
  auto config = install_client("[ \"$1\" = --version ] && exit 1; sleep 30 & echo $$ $! > game.pids; wait");
  config.auth_handoff_payload = std::string(256 * 1024, 'x');  // more than a pipe holds
  const auto started = std::chrono::steady_clock::now();
  auto session = spawn(config, std::chrono::milliseconds(300));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message(), "Process execution error: Timed out delivering auth handoff to client stdin");
  EXPECT_GE(took, std::chrono::milliseconds(300));
  // The killed child was waited for: no child of ours is left, zombie or not.
  EXPECT_TRUE(reaped(-1));
  // Nor anything the wrapper started: its whole group was killed.
  std::istringstream pids(read(dir_ / "install/game.pids"));
  pid_t wrapper = 0, game = 0;
  ASSERT_TRUE(pids >> wrapper >> game) << pids.str();
  EXPECT_TRUE(core_test::eventually_ended(game));
}

TEST_F(SessionTest, ClientThatExitsBeforeReadingGivesAWriteError) {
  auto config = install_client("exit 0");
  config.auth_handoff_payload = std::string(1024 * 1024, 'x');
  auto session = spawn(config);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message(), "Process execution error: Failed to deliver auth handoff to client stdin: Broken pipe");
  EXPECT_TRUE(reaped(-1));
}

TEST(ExitClassification, NormalEndsAndCrashes) {
  struct Case {
    std::optional<int> code;
    std::optional<int> signal;
    bool normal;
  };
  for (const Case& c : std::vector<Case>{
           {0, {}, true}, {129, {}, true}, {130, {}, true}, {143, {}, true}, {1, {}, false}, {137, {}, false},
           {{}, SIGHUP, true}, {{}, SIGINT, true}, {{}, SIGTERM, true}, {{}, SIGKILL, false}, {{}, SIGSEGV, false},
           {{}, {}, false},
       }) {
    EXPECT_EQ(is_normal_exit({c.code, c.signal}), c.normal) << c.code.value_or(-1) << "/" << c.signal.value_or(-1);
  }
}

TEST_F(SessionTest, WatcherSynthesisesOrTakesTheClientsReport) {
  {
    auto session = spawn(install_client("echo 'token access_token=abc'; kill -KILL $$"));
    ASSERT_TRUE(session);
    auto report = watch(std::move(*session));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->exit_code, 137);
    EXPECT_EQ(report->kind, crash_report::CrashKind::NativeCrash);
    EXPECT_EQ(report->output_log_tail, "token access_token=<REDACTED>");
    EXPECT_TRUE(fs::exists(dir_ / ("user/crashes/crash-" + report->crash_id + ".json")));
  }
  {
    auto session = spawn(install_client("kill -TERM $$"));
    ASSERT_TRUE(session);
    EXPECT_FALSE(watch(std::move(*session)));
  }
  {
    // $4 is --crash-out's value: the client writes its own report, then exits 0.
    auto session = spawn(install_client("echo tail line; printf '{\"message\":\"own\",\"kind\":\"missing_assets\"}' > \"$4\""));
    ASSERT_TRUE(session);
    auto report = watch(std::move(*session));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->message, "own");
    EXPECT_EQ(report->kind, crash_report::CrashKind::MissingAssets);
    EXPECT_EQ(report->output_log_tail, "tail line");
  }
  EXPECT_TRUE(reaped(-1));
}

}  // namespace
}  // namespace launcher
