// An update run while the CDN goes away: a short cut is waited out and the download continues
// where it stopped; a cut that lasts ends the run after the bound; retry_update_now ends a wait.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "harness.hpp"

namespace patcher_it {
namespace {

using namespace std::chrono_literals;
using talvex::testing::LocalStack;

constexpr std::uint64_t kPackageSize = 3 * 1024 * 1024;  // six seconds at the slow path's 512 KiB/s

class NetworkDropTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    stack_ = LocalStack::start(error, {"--sprites", "3"}).release();
    ASSERT_NE(stack_, nullptr) << error;
    // The test channel again, every file behind the slow path, the package a raw file.
    const auto built = talvex::testing::run_command(
        {stack_->url("releaseBuilder"), "build", "--out", stack_->url("releaseRoot"), "--cdn-url",
         stack_->url("cdnSlow"), "--client", stack_->url("demoClient"), "--channels", "test", "--version",
         stack_->info()["releases"]["test"]["version"], "--package-format", "raw", "--package-size",
         std::to_string(kPackageSize), "--package-name", "talvex-package"});
    ASSERT_EQ(built.status, 0) << built.output;
  }
  static void TearDownTestSuite() {
    delete stack_;
    stack_ = nullptr;
  }
  void TearDown() override { stack_->set_cdn_running(true); }

  static std::string manifest_url() { return stack_->url("cdn") + "/test/manifest.json"; }
  static std::string package_name() { return stack_manifest(*stack_, "test")["releases"]["macos-arm64"]["file_name"]; }

  // Runs the update on another thread; `during` acts meanwhile and gets the launcher and folder.
  template <class During>
  static UpdateRun run_while(Launcher& launcher, const fs::path& dir, During during) {
    UpdateRun run;
    std::thread runner([&] { run = launcher.start_game_update(manifest_url(), dir); });
    during(launcher, dir);
    runner.join();
    return run;
  }

  // Waits until the package's partial file holds some bytes (the download is under way).
  static bool download_under_way(const fs::path& dir) {
    const fs::path partial = dir / (package_name() + ".tmp.download");
    for (int i = 0; i < 200; ++i) {
      std::error_code ec;
      if (fs::file_size(partial, ec) >= 256 * 1024 && !ec) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Status, bytes sent and Range header of each request nginx logged for the package.
  struct Sent {
    int status;
    std::uint64_t bytes;
    std::string range;
  };
  static std::vector<Sent> package_requests() {
    std::ifstream log(fs::path(stack_->info()["logs"].get<std::string>()) / "cdn-access.log");
    const std::regex line_form(R"re("GET ([^ ]+) [^"]*" (\d+) (\d+) "[^"]*" "[^"]*" "([^"]*)")re");
    std::vector<Sent> sent;
    for (std::string line; std::getline(log, line);) {
      std::smatch m;
      if (!std::regex_search(line, m, line_form) || m[1].str().find(package_name()) == std::string::npos) continue;
      sent.push_back({std::stoi(m[2]), std::stoull(m[3]), m[4]});
    }
    return sent;
  }

  static void wait_for_network_records(const UpdateRun& run, std::size_t& count) {
    count = 0;
    for (const auto& record : run.with_phase("waiting_for_network")) {
      ++count;
      EXPECT_EQ(record["status"], "downloading");
      const std::string seconds = record["params"]["retryInSeconds"];
      EXPECT_TRUE(std::regex_match(seconds, std::regex("[1-9][0-9]*"))) << seconds;
      EXPECT_EQ(record["message"], "Waiting for the connection… retrying in " + seconds + " s");
    }
  }

  static inline LocalStack* stack_ = nullptr;
};

TEST_F(NetworkDropTest, ShortCutIsWaitedOutAndTheDownloadContinuesWithRange) {
  const auto before = package_requests().size();
  Launcher launcher;
  launcher.app().update_network_retry = {1000ms, 30000ms, std::chrono::milliseconds(std::chrono::minutes(10))};
  const fs::path dir = fresh_dir("drop-short");
  const UpdateRun run = run_while(launcher, dir, [](Launcher&, const fs::path& d) {
    ASSERT_TRUE(download_under_way(d));
    ASSERT_TRUE(stack_->set_cdn_running(false));
    std::this_thread::sleep_for(5s);
    ASSERT_TRUE(stack_->set_cdn_running(true));
  });
  ASSERT_TRUE(run.ok) << run.error;
  std::size_t waits = 0;
  wait_for_network_records(run, waits);
  // 1, 2 and 4 s (less jitter) cover five seconds; a fourth wait would mean a retry was lost.
  EXPECT_GE(waits, 1u);
  EXPECT_LE(waits, 4u);
  EXPECT_EQ(run.records.back()["phase_key"], "update_complete");
  // The last request continued the file where the cut left it and sent exactly the rest (the cut
  // one may go unlogged: nginx stopped in the middle of it).
  const auto requests = package_requests();
  ASSERT_GT(requests.size(), before);
  const Sent& last = requests.back();
  EXPECT_EQ(last.status, 206);
  std::smatch range;
  ASSERT_TRUE(std::regex_match(last.range, range, std::regex(R"(bytes=(\d+)-)"))) << last.range;
  const std::uint64_t offset = std::stoull(range[1]);
  EXPECT_GT(offset, 0u);
  EXPECT_EQ(offset + last.bytes, kPackageSize);
}

TEST_F(NetworkDropTest, LastingCutEndsTheRunAfterTheBoundAndKeepsThePartialFile) {
  Launcher launcher;
  launcher.app().update_network_retry = {300ms, 1000ms, 3000ms};
  const fs::path dir = fresh_dir("drop-lasting");
  std::chrono::steady_clock::time_point cut;
  const UpdateRun run = run_while(launcher, dir, [&cut](Launcher&, const fs::path& d) {
    ASSERT_TRUE(download_under_way(d));
    cut = std::chrono::steady_clock::now();
    ASSERT_TRUE(stack_->set_cdn_running(false));
  });
  const auto waited = std::chrono::steady_clock::now() - cut;
  ASSERT_FALSE(run.ok);
  EXPECT_EQ(run.error.rfind("network_error: Network error: ", 0), 0u) << run.error;
  // The bound runs from the last bytes received, a moment before the cut.
  EXPECT_GE(waited, 2800ms);
  EXPECT_LT(waited, 10s);
  std::size_t waits = 0;
  wait_for_network_records(run, waits);
  EXPECT_GE(waits, 3u);  // 0.3, 0.6, 1, 1 s (less jitter)
  EXPECT_EQ(run.records.back()["status"], "error");
  std::error_code ec;
  EXPECT_GT(fs::file_size(dir / (package_name() + ".tmp.download"), ec), 0u);  // for the next run to continue
}

TEST_F(NetworkDropTest, RetryUpdateNowEndsTheWaitAtOnce) {
  Launcher launcher;
  launcher.app().update_network_retry = {60000ms, 60000ms, std::chrono::milliseconds(std::chrono::minutes(10))};
  const fs::path dir = fresh_dir("drop-retry-now");
  const auto started = std::chrono::steady_clock::now();
  const UpdateRun run = run_while(launcher, dir, [](Launcher& l, const fs::path& d) {
    ASSERT_TRUE(download_under_way(d));
    ASSERT_TRUE(stack_->set_cdn_running(false));
    bool waiting = false;
    for (int i = 0; i < 200 && !waiting; ++i) {
      for (const auto& record : l.records_so_far()) waiting = waiting || record.value("phase_key", "") == "waiting_for_network";
      if (!waiting) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(waiting);
    ASSERT_TRUE(stack_->set_cdn_running(true));
    EXPECT_EQ(l.answer("retry_update_now", json::object()), json(nullptr));
  });
  ASSERT_TRUE(run.ok) << run.error;
  std::size_t waits = 0;
  wait_for_network_records(run, waits);
  EXPECT_EQ(waits, 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 40s);  // the wait alone was 48 to 60 s
}

}  // namespace
}  // namespace patcher_it
