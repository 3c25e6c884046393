// An update run in a separate process (talvex-devhost) that is killed mid-download, and the run
// that completes the installation afterwards.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "harness.hpp"

namespace patcher_it {
namespace {

using talvex::testing::shared_stack;

struct DevhostRun {
  std::vector<std::string> lines;
  std::optional<core::ExitStatus> status;
};

// Starts `talvex-devhost invoke start_game_update ARGS` with its output in `out`.
core::Child start_devhost(const json& args, const fs::path& out) {
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  core::SpawnOptions options;
  options.program = TALVEX_DEVHOST;
  options.args = {"invoke", "start_game_update", args.dump()};
  options.stdout_fd = fd;
  options.stderr_fd = STDERR_FILENO;
  auto child = core::spawn_process(options);
  ::close(fd);
  if (!child) throw std::runtime_error(child.error());
  return std::move(*child);
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(file));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The live release published as `name` with its package served at the slow CDN's rate.
struct SlowRelease {
  json good;                // the live manifest
  std::string package_url;  // the package behind the slow CDN
  std::string manifest_url;
};
SlowRelease publish_slow_release(const std::string& name) {
  auto& stack = shared_stack();
  SlowRelease r{stack_manifest(stack, "live"), {}, {}};
  const std::string package = r.good["releases"]["macos-arm64"]["url"];
  r.package_url = stack.url("cdnSlow") + package.substr(stack.url("cdn").size());
  json slow = r.good;
  slow["releases"]["macos-arm64"]["url"] = r.package_url;
  r.manifest_url = publish_manifest(stack, name, slow);
  return r;
}

TEST(PatcherKillTest, KilledRunIsCompletedByTheNextRun) {
  auto& stack = shared_stack();
  const auto [good, slow_package, slow_url] = publish_slow_release("slow-package");
  const fs::path dir = fresh_dir("killed");
  const fs::path out = fresh_dir("killed-output.txt");
  const fs::path temp = dir / (good["releases"]["macos-arm64"]["file_name"].get<std::string>() + ".tmp.download");

  core::Child child = start_devhost({{"manifestUrl", slow_url}, {"installDir", dir.string()}}, out);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!(fs::exists(temp) && fs::file_size(temp) > 0) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(core::kill_process(child.pid(), SIGKILL).ok());
  auto killed = core::wait_process(child.pid());
  ASSERT_TRUE(killed.ok());
  ASSERT_EQ(killed->signal, SIGKILL) << "the run ended before it could be killed";
  EXPECT_TRUE(fs::exists(temp));  // what a killed run leaves: the partial download, no markers
  EXPECT_FALSE(fs::exists(dir / ".current_version"));
  EXPECT_LT(fs::file_size(temp), good["releases"]["macos-arm64"]["size_bytes"].get<std::uint64_t>());

  core::Child next = start_devhost({{"manifestUrl", stack.info()["releases"]["live"]["manifestUrl"]},
                                    {"installDir", "  " + dir.string() + " "}},
                                   out);
  auto finished = core::wait_process(next.pid());
  ASSERT_TRUE(finished.ok());
  EXPECT_EQ(finished->code, 0);
  const auto lines = lines_of(out);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("event patch_progress {\"status\":\"checking\"", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "window progress indeterminate");
  EXPECT_EQ(lines[lines.size() - 3], "window progress none");
  EXPECT_EQ(lines[lines.size() - 2], "window attention informational");
  EXPECT_EQ(lines.back(), "ok true");
  std::size_t events = 0;
  for (const auto& line : lines) {
    if (line.rfind("event patch_progress ", 0) != 0) continue;
    ++events;
    const json record = json::parse(line.substr(21));
    ASSERT_TRUE(record.contains("status") && record.contains("progress_pct") && record.contains("message")) << line;
  }
  EXPECT_GT(events, 10u);
  EXPECT_EQ(read_file(dir / ".current_version"), good["releases"]["macos-arm64"]["sha256"].get<std::string>());
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(temp_files(dir), std::vector<std::string>{});
}

TEST(PatcherKillTest, DevhostShowsTheErrorRecordAndString) {
  auto& stack = shared_stack();
  json manifest = stack_manifest(stack, "live");
  manifest["releases"].clear();
  const std::string url = publish_manifest(stack, "devhost-no-platform", manifest);
  const fs::path out = fresh_dir("devhost-error.txt");
  core::Child child = start_devhost({{"manifestUrl", url}, {"installDir", fresh_dir("devhost-error").string()}}, out);
  auto finished = core::wait_process(child.pid());
  ASSERT_TRUE(finished.ok());
  EXPECT_EQ(finished->code, 1);
  const std::string detail = "Target platform macos-arm64 not found in remote manifest";
  EXPECT_EQ(lines_of(out),
            (std::vector<std::string>{
                R"(event patch_progress {"status":"checking","progress_pct":0.0,"downloaded_bytes":0,"total_bytes":0,"current_file":"manifest.json","message":"Checking server for updates...","phase_key":"checking_updates"})",
                "window progress indeterminate",
                R"(event patch_progress {"status":"error","progress_pct":0.0,"downloaded_bytes":0,"total_bytes":0,"current_file":"","message":"Update error: )" +
                    detail + R"(","error_code":"platform_not_found","params":{"detail":")" + detail +
                    R"(","platform":"macos-arm64"}})",
                "window progress error 100", "window attention critical",
                "error \"platform_not_found: " + detail + "\""}));
}

// Body bytes nginx sent for requests of `path`, by status, in the order of its access log.
std::vector<std::pair<int, std::uint64_t>> sent_for(const fs::path& access_log, const std::string& path) {
  std::vector<std::pair<int, std::uint64_t>> out;
  for (const auto& line : lines_of(access_log)) {
    const auto request = line.find("\"GET " + path + " ");
    if (request == std::string::npos) continue;
    std::istringstream rest(line.substr(line.find('"', request + 1) + 1));
    int status = 0;
    std::uint64_t bytes = 0;
    rest >> status >> bytes;
    out.emplace_back(status, bytes);
  }
  return out;
}

TEST(PatcherKillTest, KilledDownloadContinuesWithOnlyTheRemainingBytes) {
  auto& stack = shared_stack();
  const auto [good, slow_package, slow_url] = publish_slow_release("slow-resume");
  const std::uint64_t size = good["releases"]["macos-arm64"]["size_bytes"];
  const fs::path dir = fresh_dir("resumed");
  const fs::path out = fresh_dir("resumed-output.txt");
  const fs::path temp = dir / (good["releases"]["macos-arm64"]["file_name"].get<std::string>() + ".tmp.download");
  const fs::path access_log = fs::path(stack.info()["dir"].get<std::string>()) / "logs/cdn-access.log";
  const std::string path = slow_package.substr(slow_package.find("/slow/"));
  const std::size_t requests_before = sent_for(access_log, path).size();

  core::Child child = start_devhost({{"manifestUrl", slow_url}, {"installDir", dir.string()}}, out);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!(fs::exists(temp) && fs::file_size(temp) > size / 4) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(core::kill_process(child.pid(), SIGKILL).ok());
  ASSERT_TRUE(core::wait_process(child.pid()).ok());
  ASSERT_TRUE(fs::exists(temp.string() + ".resume"));  // the record beside the partial file
  const std::uint64_t kept = fs::file_size(temp);
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, size);

  core::Child next = start_devhost({{"manifestUrl", slow_url}, {"installDir", dir.string()}}, out);
  auto finished = core::wait_process(next.pid());
  ASSERT_TRUE(finished.ok());
  EXPECT_EQ(finished->code, 0);
  const auto lines = lines_of(out);
  const auto resumed = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("\"phase_key\":\"resuming_download\"") != std::string::npos;
  });
  ASSERT_NE(resumed, lines.end()) << "no resume notice";
  EXPECT_NE(resumed->find("\"downloaded_bytes\":" + std::to_string(kept)), std::string::npos) << *resumed;
  // At the server: the second request was answered with the rest only.
  const auto sent = sent_for(access_log, path);
  ASSERT_EQ(sent.size(), requests_before + 2);
  EXPECT_EQ(sent.back(), (std::pair<int, std::uint64_t>{206, size - kept}));
  EXPECT_EQ(read_file(dir / ".current_version"), good["releases"]["macos-arm64"]["sha256"].get<std::string>());
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_FALSE(fs::exists(temp.string() + ".resume"));
}

}  // namespace
}  // namespace patcher_it
