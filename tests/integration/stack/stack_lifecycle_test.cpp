// dev/stack starts only what it records, refuses a second start in the same folder, fails
// loudly, and `down` leaves none of its processes; a release can be bumped while it runs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "http_probe.hpp"
#include "stack.hpp"

using nlohmann::json;
using talvex::testing::LocalStack;
using talvex::testing::run_command;

namespace {

// True when a process that is not a zombie belongs to process group `group`.
bool group_has_live_member(int group) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end while its stat file is read; that read fails instead of answering.
    std::string text;
    try {
      std::ifstream stat(entry.path() / "stat");
      text.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      continue;
    }
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    int parent = 0;
    int pgrp = 0;
    fields >> state >> parent >> pgrp;
    if (pgrp == group && state != "Z") return true;
  }
  return false;
}

std::string stack_script() { return (talvex::testing::source_dir() / "dev" / "stack").string(); }

TEST(StackLifecycle, DownEndsExactlyTheRecordedProcesses) {
  std::string error;
  auto stack = LocalStack::start(error);
  ASSERT_TRUE(stack) << error;
  const json pids = stack->info()["pids"];
  ASSERT_EQ(pids.size(), 5u);  // cdn, idp, api, cms and the warden watching this test
  for (const auto& [name, pid] : pids.items()) EXPECT_TRUE(group_has_live_member(pid.get<int>())) << name;

  const auto again = run_command({stack_script(), "up", "--dir", stack->dir().string()});
  EXPECT_EQ(again.status, 1);  // a running stack is never started twice in one folder

  ASSERT_TRUE(stack->stop());
  for (const auto& [name, pid] : pids.items()) EXPECT_FALSE(group_has_live_member(pid.get<int>())) << name;
  EXPECT_FALSE(std::filesystem::exists(stack->dir() / "stack.json"));
  EXPECT_TRUE(std::filesystem::exists(stack->dir() / "logs" / "idp.log"));
}

// The owner the warden watches: a child that waits to be killed. Whatever way the test ends, the
// child is killed and reaped and the stack's folder taken down, so a failing step leaves no
// process behind (one that lingers holds ctest's output pipe until the test's time-out).
struct OwnedStack {
  std::filesystem::path dir;
  pid_t owner = -1;

  explicit OwnedStack(std::filesystem::path folder) : dir(std::move(folder)) {
    owner = fork();
    if (owner == 0) {
      const int null = open("/dev/null", O_RDWR);  // not the test's output, should it outlive it
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      pause();
      _exit(0);
    }
  }
  void kill_owner() {
    if (owner <= 0) return;
    kill(owner, SIGKILL);
    waitpid(owner, nullptr, 0);
    owner = -1;
  }
  ~OwnedStack() {
    kill_owner();
    if (std::filesystem::exists(dir / "stack.json")) run_command({stack_script(), "down", "--dir", dir.string()});
    std::filesystem::remove_all(dir);
  }
};

TEST(StackLifecycle, WardenStopsTheStackWhenItsOwnerDies) {
  OwnedStack stack(std::filesystem::temp_directory_path() / ("talvex-stack-owner-" + std::to_string(getpid())));
  ASSERT_GT(stack.owner, 0);
  const auto up = run_command({stack_script(), "up", "--dir", stack.dir.string(), "--build-dir",
                               talvex::testing::build_dir().string(), "--owner-pid", std::to_string(stack.owner)});
  ASSERT_EQ(up.status, 0);
  std::ifstream file(stack.dir / "stack.json");
  const json pids = json::parse(file)["pids"];
  stack.kill_owner();
  for (int i = 0; i < 400 && std::filesystem::exists(stack.dir / "stack.json"); ++i) usleep(50'000);  // up to 20 s when loaded
  EXPECT_FALSE(std::filesystem::exists(stack.dir / "stack.json"));
  // The warden removes stack.json first and ends itself right after: give its group a moment.
  for (const auto& [name, pid] : pids.items()) {
    for (int i = 0; i < 100 && group_has_live_member(pid.get<int>()); ++i) usleep(50'000);
    EXPECT_FALSE(group_has_live_member(pid.get<int>())) << name;
  }
}

TEST(StackLifecycle, MissingClientFailsBeforeAnythingStarts) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("talvex-stack-missing-" + std::to_string(getpid()));
  const auto up =
      run_command({stack_script(), "up", "--dir", dir.string(), "--client", "/nonexistent/talvex"});
  EXPECT_EQ(up.status, 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "stack.json"));
  std::filesystem::remove_all(dir);
}

TEST(StackLifecycle, BumpPublishesNewFingerprintsAndOnlyTheChangedSprites) {
  std::string error;
  auto stack = LocalStack::start(error, {"--sprites", "40"});
  ASSERT_TRUE(stack) << error;
  const std::string manifest_url = stack->url("cdn") + "/live/manifest.json";
  const json before = json::parse(stack_test::http_get(manifest_url).body);
  const auto bump = run_command({stack->url("releaseBuilder"), "bump", "--out", stack->url("releaseRoot"),
                                 "--channel", "live", "--changed-sprites", "3"});
  ASSERT_EQ(bump.status, 0);
  const json after = json::parse(stack_test::http_get(manifest_url).body);

  EXPECT_EQ(after["game_version"], "1.0.1");
  for (const std::string module : {"sprites", "minimap", "locales"}) {
    EXPECT_NE(before["modules"][module]["sha256"], after["modules"][module]["sha256"]) << module;
  }
  const auto& target = after["releases"]["macos-arm64"];
  EXPECT_NE(before["releases"]["macos-arm64"]["sha256"], target["sha256"]);
  EXPECT_EQ(stack_test::sha256_hex(stack_test::http_get(target["url"]).body), target["sha256"]);

  const json old_catalog =
      json::parse(stack_test::http_get(before["modules"]["sprites"]["catalog_url"]).body);
  const json new_catalog = json::parse(stack_test::http_get(after["modules"]["sprites"]["catalog_url"]).body);
  ASSERT_EQ(old_catalog.size(), new_catalog.size());
  int changed = 0;
  for (std::size_t i = 0; i < old_catalog.size(); ++i)
    changed += old_catalog[i].value("sha256", "") != new_catalog[i].value("sha256", "");
  EXPECT_EQ(changed, 3);
  EXPECT_EQ(json::parse(bump.output)["changedSprites"].size(), 3u);
}

}  // namespace
