// The demo client keeps the client contract the launcher tests rely on: version probe, handoff
// over standard input, crash files and the exit statuses its behaviour text asks for.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "stack.hpp"

using nlohmann::json;
using talvex::testing::run_command;

namespace {

// Each test runs its own copy of the client in a temporary folder. Behaviour goes in through a
// mode file and standard input; results come back as exit status, output and JSON files under
// user.
class FakeClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time out of each other's
    // folders.
    dir_ = std::filesystem::temp_directory_path() /
           ("talvex-fake-client-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_ / "user");
    // A copy next to its own version file, as the release packs it.
    std::filesystem::copy_file(talvex::testing::build_dir() / "talvex-fake-client", dir_ / "talvex");
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the client starts.
    std::ofstream(dir_ / "talvex.version") << "2.3.4\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  talvex::testing::CommandResult run(const std::string& mode, const std::string& stdin_text = {}) {
    // Opening truncates the file, so a mode does not carry over from an earlier run in the same
    // test.
    std::ofstream(dir_ / "user" / "fake-client-mode") << mode;
    return run_command({(dir_ / "talvex").string(), "--user-dir", (dir_ / "user").string(), "--crash-out",
                        (dir_ / "user" / "crash.json").string(), "--channel", "test", "--auth-handoff-stdin"},
                       stdin_text);
  }

  json read(const std::filesystem::path& path) {
    std::ifstream file(path);
    // With exceptions off, a missing or malformed file yields a discarded value here instead of a
    // parse error.
    return json::parse(file, nullptr, false);
  }

  std::filesystem::path dir_;
};

TEST_F(FakeClient, VersionComesFromTheFileNextToTheExecutable) {
  const auto result = run_command({(dir_ / "talvex").string(), "--version"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, "Talvex Client v2.3.4\n");
}

TEST_F(FakeClient, EchoesTheHandoffPayloadAndRecordsTheRun) {
  const auto result = run("", R"({"handoff_code":"abc123"})");
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.output.find(R"(auth handoff payload: {"handoff_code":"abc123"})"), std::string::npos);
  EXPECT_NE(result.output.find("access_token=fake-access"), std::string::npos);
  const json record = read(dir_ / "user" / "fake-client-last-run.json");
  EXPECT_EQ(record["stdinPayload"], R"({"handoff_code":"abc123"})");
  // Counted without the program name: --user-dir and its path are 0 and 1, --crash-out and its
  // path 2 and 3, --channel is 4 and its value 5.
  EXPECT_EQ(record["args"][5], "test");
}

TEST_F(FakeClient, ExitStatusFollowsTheBehaviour) {
  // Signals are reported the shell's way, as 128 plus the number: 9 gives 137 and 15 gives 143,
  // the same status as exit:143. Steps are separated by commas, and an unknown one ends with 64.
  const std::vector<std::pair<std::string, int>> cases = {{"", 0},
                                                          {"exit:3", 3},
                                                          {"exit:143", 143},
                                                          {"signal:9", 128 + 9},
                                                          {"signal:15", 128 + 15},
                                                          {"no-stdin,sleep:10,exit:7", 7},
                                                          {"bogus", 64}};
  for (const auto& [mode, status] : cases) EXPECT_EQ(run(mode, "{}").status, status) << mode;
}

TEST_F(FakeClient, WritesCrashReportsWhereTheLauncherLooks) {
  // One run writes both reports: the first to the path given with --crash-out, the second to the
  // crashes folder under the user directory. The exit step still decides the status.
  EXPECT_EQ(run("crash-report:fatal_startup,pending-crash:missing_assets,exit:1", "{}").status, 1);
  const json session = read(dir_ / "user" / "crash.json");
  EXPECT_EQ(session["kind"], "fatal_startup");
  EXPECT_EQ(session["schema_version"], 1);
  EXPECT_EQ(session["client_version"], "2.3.4");
  EXPECT_EQ(session["channel"], "test");
  EXPECT_EQ(read(dir_ / "user" / "crashes" / "pending_crash.json")["kind"], "missing_assets");
}

}  // namespace
