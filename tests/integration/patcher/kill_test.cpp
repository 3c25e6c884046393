// An update run in a separate process (talvex-devhost) that is killed mid-download, and the run
// that completes the installation afterwards: continuing the package or the minimap where it
// stopped, or starting again from zero when the server or the package does not allow continuing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <ostream>
#include <sstream>
#include <thread>

#include "harness.hpp"

namespace patcher_it {
namespace {

using talvex::testing::shared_stack;

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(file));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Starts a run and kills it with SIGKILL once `partial` holds more than `at_least` bytes (or after
// 20 s). Answers the bytes the partial file kept: 0 when the run ended or wrote nothing first.
std::uint64_t kill_when_partial_exceeds(const json& args, const fs::path& out, const fs::path& partial,
                                        std::uint64_t at_least) {
  core::Child child = start_devhost(args, out);
  auto size = [&partial] {
    std::error_code ec;
    const auto bytes = fs::file_size(partial, ec);
    return ec ? std::uint64_t{0} : static_cast<std::uint64_t>(bytes);
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (size() <= at_least && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(core::kill_process(child.pid(), SIGKILL).ok());
  auto killed = core::wait_process(child.pid());
  EXPECT_TRUE(killed.ok());
  if (!killed.ok() || killed->signal != SIGKILL) {
    ADD_FAILURE() << "the run ended before it could be killed";
    return 0;
  }
  return size();
}

// Runs to the end; answers the exit code and leaves the output in `out`.
int run_devhost(const json& args, const fs::path& out) {
  core::Child child = start_devhost(args, out);
  auto finished = core::wait_process(child.pid());
  return finished.ok() ? finished->code.value_or(-1) : -1;
}

// The progress records among the output lines that have this phase key.
std::vector<json> records_with_phase(const std::vector<std::string>& lines, const std::string& phase_key) {
  std::vector<json> out;
  for (const auto& line : lines) {
    if (line.rfind("event patch_progress ", 0) != 0) continue;
    json record = json::parse(line.substr(21));
    if (record.value("phase_key", "") == phase_key) out.push_back(std::move(record));
  }
  return out;
}

// One request nginx logged: status, body bytes sent and the Range header it came with ("-": none).
struct Sent {
  int status = 0;
  std::uint64_t bytes = 0;
  std::string range;
  bool operator==(const Sent&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Sent& s) {
  return os << s.status << " " << s.bytes << " range " << s.range;
}

// The requests of `path` (with its query) in the order of the stack's access log.
std::vector<Sent> sent_for(const std::string& path) {
  const fs::path access_log = fs::path(shared_stack().info()["dir"].get<std::string>()) / "logs/cdn-access.log";
  std::vector<Sent> out;
  for (const auto& line : lines_of(access_log)) {
    const auto request = line.find("\"GET " + path + " ");
    if (request == std::string::npos) continue;
    Sent sent;
    std::istringstream rest(line.substr(line.find('"', request + 1) + 1));
    rest >> sent.status >> sent.bytes;
    const auto close = line.rfind('"');
    const auto open = line.rfind('"', close - 1);
    sent.range = line.substr(open + 1, close - open - 1);
    out.push_back(std::move(sent));
  }
  return out;
}

// The path and query of a URL on the stack's CDN.
std::string cdn_path(const std::string& url) { return url.substr(url.find('/', url.find("//") + 2)); }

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

  ASSERT_GT(kill_when_partial_exceeds({{"manifestUrl", slow_url}, {"installDir", dir.string()}}, out, temp, 0), 0u);
  EXPECT_TRUE(fs::exists(temp));  // what a killed run leaves: the partial download, no markers
  EXPECT_FALSE(fs::exists(dir / ".current_version"));
  EXPECT_LT(fs::file_size(temp), good["releases"]["macos-arm64"]["size_bytes"].get<std::uint64_t>());

  EXPECT_EQ(run_devhost({{"manifestUrl", stack.info()["releases"]["live"]["manifestUrl"]},
                         {"installDir", "  " + dir.string() + " "}},
                        out),
            0);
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

TEST(PatcherKillTest, KilledDownloadContinuesWithOnlyTheRemainingBytes) {
  const auto [good, slow_package, slow_url] = publish_slow_release("slow-resume");
  const std::uint64_t size = good["releases"]["macos-arm64"]["size_bytes"];
  const fs::path dir = fresh_dir("resumed");
  const fs::path out = fresh_dir("resumed-output.txt");
  const fs::path temp = dir / (good["releases"]["macos-arm64"]["file_name"].get<std::string>() + ".tmp.download");
  const std::string path = cdn_path(slow_package);
  const std::size_t requests_before = sent_for(path).size();

  const std::uint64_t kept =
      kill_when_partial_exceeds({{"manifestUrl", slow_url}, {"installDir", dir.string()}}, out, temp, size / 4);
  ASSERT_TRUE(fs::exists(temp.string() + ".resume"));  // the record beside the partial file
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, size);

  EXPECT_EQ(run_devhost({{"manifestUrl", slow_url}, {"installDir", dir.string()}}, out), 0);
  const auto resumed = records_with_phase(lines_of(out), "resuming_download");
  ASSERT_EQ(resumed.size(), 1u) << "no resume notice";
  EXPECT_EQ(resumed[0]["downloaded_bytes"], kept);
  // At the server: the second request was answered with the rest only.
  const auto sent = sent_for(path);
  ASSERT_EQ(sent.size(), requests_before + 2);
  EXPECT_EQ(sent.back(), (Sent{206, size - kept, "bytes=" + std::to_string(kept) + "-"}));
  EXPECT_EQ(read_file(dir / ".current_version"), good["releases"]["macos-arm64"]["sha256"].get<std::string>());
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_FALSE(fs::exists(temp.string() + ".resume"));
}

// A pause at about 30 % ends the run at once and keeps the partial package and its record; the
// run started again asks only for the rest and installs the verified package.
TEST(PatcherPauseTest, PausedDownloadContinuesWithOneRangeRequestForTheRest) {
  const auto [good, slow_package, slow_url] = publish_slow_release("slow-pause");
  const json& release = good["releases"]["macos-arm64"];
  const std::uint64_t size = release["size_bytes"];
  const fs::path dir = fresh_dir("paused");
  const fs::path temp = dir / (release["file_name"].get<std::string>() + ".tmp.download");
  const std::string path = cdn_path(slow_package);
  const std::size_t requests_before = sent_for(path).size();
  const json args = {{"manifestUrl", slow_url}, {"installDir", dir.string()}};
  Launcher launcher;

  // The run's own limit keeps the small package coming for seconds after 30 %.
  json limited = args;
  limited["bandwidthLimitBytesPerSecond"] = 256000;
  auto first = std::async(std::launch::async, [&] { return launcher.dispatch("start_game_update", limited); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto reported_so_far = [&launcher] {
    std::uint64_t most = 0;
    for (const json& record : launcher.records_so_far()) {
      if (record["status"] == "downloading") most = std::max(most, record["downloaded_bytes"].get<std::uint64_t>());
    }
    return most;
  };
  while (reported_so_far() <= size * 3 / 10) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the download never reached 30 %";
    ASSERT_NE(first.wait_for(std::chrono::milliseconds(20)), std::future_status::ready) << "ended before the pause";
  }
  // Half a second more: bytes arrive after the last block the writer put on disk.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const UpdateRun refused = launcher.dispatch("uninstall_game", {{"installDir", dir.string()}});
  EXPECT_EQ(refused.error, "update_running: An update is running. Pause it first.");
  ASSERT_TRUE(fs::exists(temp));
  const auto asked = std::chrono::steady_clock::now();
  const UpdateRun cancelled = launcher.dispatch("cancel_game_update", json::object());
  ASSERT_TRUE(cancelled.ok);
  ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_LE(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  const UpdateRun paused = first.get();
  EXPECT_FALSE(paused.ok);
  EXPECT_EQ(paused.error, "update_cancelled: The update was paused.");
  const std::uint64_t kept = fs::file_size(temp);
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, size);
  // Every byte reported as received is on disk (the records went to whichever call took them).
  std::uint64_t reported = 0;
  for (const UpdateRun* run : {&refused, &cancelled, &paused}) {
    for (const json& record : run->records) {
      if (record["status"] == "downloading") reported = std::max(reported, record["downloaded_bytes"].get<std::uint64_t>());
    }
  }
  EXPECT_GE(kept, reported);
  EXPECT_TRUE(fs::exists(temp.string() + ".resume"));
  EXPECT_FALSE(fs::exists(dir / ".current_version"));
  ASSERT_EQ(sent_for(path).size(), requests_before + 1);

  const UpdateRun resumed = launcher.dispatch("start_game_update", args);
  ASSERT_TRUE(resumed.ok) << resumed.error;
  const auto notice = resumed.with_phase("resuming_download");
  ASSERT_EQ(notice.size(), 1u);
  EXPECT_EQ(notice[0]["downloaded_bytes"], kept);
  const auto sent = sent_for(path);
  ASSERT_EQ(sent.size(), requests_before + 2);
  EXPECT_EQ(sent.back(), (Sent{206, size - kept, "bytes=" + std::to_string(kept) + "-"}));
  EXPECT_EQ(read_file(dir / ".current_version"), release["sha256"].get<std::string>());
  EXPECT_TRUE(fs::is_regular_file(dir / "talvex"));
  EXPECT_EQ(temp_files(dir), std::vector<std::string>{});
}

// `talvex-devhost serve --stdio` fed request lines one at a time, its output lines in a file.
class StdioDevhost {
 public:
  explicit StdioDevhost(const fs::path& out) : out_(out) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    core::SpawnOptions options;
    options.program = TALVEX_DEVHOST;
    options.args = {"--platform", "macos", "serve", "--stdio"};
    options.stdin_pipe = true;
    options.stdout_fd = fd;
    options.stderr_fd = STDERR_FILENO;
    auto child = core::spawn_process(options);
    ::close(fd);
    if (!child) throw std::runtime_error(child.error());
    child_ = std::move(*child);
  }
  ~StdioDevhost() {
    child_.close_stdin();
    (void)core::wait_process(child_.pid());
  }
  void send(int id, const std::string& cmd, const json& args = json::object()) {
    const std::string line = json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
    ASSERT_EQ(::write(child_.stdin_fd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // The output lines once one of them satisfies `done` (or after 20 s).
  std::vector<json> wait_for(const std::function<bool(const json&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      std::vector<json> lines;
      for (const auto& line : lines_of(out_)) lines.push_back(json::parse(line));
      if (std::any_of(lines.begin(), lines.end(), done) || std::chrono::steady_clock::now() > deadline) return lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::vector<json> answer_to(int id) {
    return wait_for([id](const json& line) { return line.value("id", json()) == id; });
  }

 private:
  fs::path out_;
  core::Child child_;
};

// A window close while an update runs is held and asked about; the pause it leads to ends the run
// keeping its bytes, and the close after that goes through.
TEST(PatcherPauseTest, CloseDuringAnUpdateIsHeldUntilTheRunIsPaused) {
  const auto [good, slow_package, slow_url] = publish_slow_release("slow-close");
  const fs::path dir = fresh_dir("close-held");
  const fs::path temp = dir / (good["releases"]["macos-arm64"]["file_name"].get<std::string>() + ".tmp.download");
  StdioDevhost devhost(fresh_dir("close-held.txt"));
  devhost.send(1, "start_game_update", {{"manifestUrl", slow_url}, {"installDir", dir.string()}});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::error_code ec;
  while ((fs::file_size(temp, ec) == 0 || ec) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const json close_requested = {{"event", "close_requested"}, {"payload", nullptr}};
  const json window_close = {{"window", "close"}};
  auto count = [](const std::vector<json>& lines, const json& line) { return std::count(lines.begin(), lines.end(), line); };

  devhost.send(2, "platform.window_close");
  auto lines = devhost.answer_to(2);
  EXPECT_EQ(count(lines, close_requested), 1);
  EXPECT_EQ(count(lines, window_close), 0);

  devhost.send(3, "cancel_game_update");
  lines = devhost.answer_to(1);
  EXPECT_EQ(count(lines, json{{"id", 1}, {"error", "update_cancelled: The update was paused."}}), 1);
  EXPECT_TRUE(fs::exists(temp.string() + ".resume"));
  devhost.send(4, "platform.window_close");
  lines = devhost.answer_to(4);
  EXPECT_EQ(count(lines, close_requested), 1);
  EXPECT_EQ(count(lines, window_close), 1);
}

// Release notices: an unchanged manifest is answered 304 and notifies nobody again; a new version
// is noticed once.
TEST(ReleaseNoticeTest, ConditionalChecksNotifyOncePerVersion) {
  auto& stack = shared_stack();
  json manifest = stack_manifest(stack, "live");
  const std::string url = publish_manifest(stack, "notice", manifest);
  const std::string path = cdn_path(url);
  const std::size_t before = sent_for(path).size();
  Launcher launcher;
  const json args = {{"manifestUrl", url}, {"installDir", fresh_dir("notice").string()}, {"notice", "Talvex {version} is ready to download"}};
  const std::string first_title = "Talvex " + manifest["game_version"].get<std::string>() + " is ready to download";

  const UpdateRun first = launcher.dispatch("check_release_notice", args);
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.value["version"], manifest["game_version"]);
  EXPECT_EQ(first.value["downloadBytes"], manifest["releases"]["macos-arm64"]["size_bytes"]);
  EXPECT_EQ(first.value["updateAvailable"], true);
  EXPECT_EQ(first.value["notModified"], false);
  const std::uint64_t next = first.value["nextCheckMs"];
  EXPECT_GE(next, 24u * 60 * 1000);
  EXPECT_LE(next, 36u * 60 * 1000);

  const UpdateRun again = launcher.dispatch("check_release_notice", args);
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.value["notModified"], true);
  EXPECT_EQ(again.value["version"], manifest["game_version"]);
  auto sent = sent_for(path);
  ASSERT_EQ(sent.size(), before + 2);
  EXPECT_EQ(sent[before].status, 200);
  EXPECT_EQ(sent[before + 1].status, 304);
  EXPECT_EQ(sent[before + 1].bytes, 0u);
  EXPECT_EQ(launcher.notifications(), std::vector<std::string>{first_title});

  manifest["game_version"] = "9.9.9";
  manifest["releases"]["macos-arm64"]["sha256"] = std::string(64, 'a');
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a Last-Modified of its own
  ASSERT_EQ(publish_manifest(stack, "notice", manifest), url);
  const UpdateRun changed = launcher.dispatch("check_release_notice", args);
  ASSERT_TRUE(changed.ok) << changed.error;
  EXPECT_EQ(changed.value["notModified"], false);
  EXPECT_EQ(changed.value["version"], "9.9.9");
  EXPECT_EQ(launcher.dispatch("check_release_notice", args).value["notified"], false);
  EXPECT_EQ(launcher.notifications(), (std::vector<std::string>{first_title, "Talvex 9.9.9 is ready to download"}));
}

// A live release under the stack's CDN root whose minimap package spans several of the download
// writer's blocks (the stack's own is too small to be caught half written). Answers its manifest.
json publish_release_with_large_minimap(const std::string& name) {
  auto& stack = shared_stack();
  const fs::path out = fs::path(stack.info()["releaseRoot"].get<std::string>()) / "patcher-tests" / name;
  auto built = talvex::testing::run_command(
      {(talvex::testing::source_dir() / "dev/release-builder").string(), "build", "--out", out.string(), "--cdn-url",
       stack.url("cdn") + "/patcher-tests/" + name, "--client", stack.url("demoClient"), "--channels", "live",
       "--minimap-chunks", "36", "--minimap-chunk-size", "98304"});
  if (built.status != 0) throw std::runtime_error("release-builder: " + built.output);
  return read_json(out / "live/manifest.json");
}

TEST(PatcherKillTest, KilledMinimapDownloadContinuesWithOnlyTheRemainingBytes) {
  auto& stack = shared_stack();
  const json good = publish_release_with_large_minimap("large-minimap");
  const std::string url = stack.url("cdn") + "/patcher-tests/large-minimap/live/manifest.json";
  const json& minimap = good["modules"]["minimap"];
  const std::uint64_t size = minimap["size_bytes"];
  const fs::path dir = fresh_dir("minimap-resumed");
  const fs::path out = fresh_dir("minimap-resumed-output.txt");
  const fs::path temp = dir / "minimap.zip.tmp.download";
  ASSERT_EQ(run_devhost({{"manifestUrl", url}, {"installDir", dir.string()}}, out), 0);
  fs::remove_all(dir / "assets/minimap/hd/chunks");  // the next run fetches the minimap package only
  const std::string path =
      cdn_path(minimap["zip_url"].get<std::string>()) + "?v=" + minimap["sha256"].get<std::string>().substr(0, 8);
  const std::size_t requests_before = sent_for(path).size();

  // Slowed by the run's own limit: the minimap package takes a few seconds.
  const std::uint64_t kept = kill_when_partial_exceeds(
      {{"manifestUrl", url}, {"installDir", dir.string()}, {"bandwidthLimitBytesPerSecond", 1000000}}, out, temp, size / 4);
  ASSERT_TRUE(fs::exists(temp.string() + ".resume"));
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, size);

  EXPECT_EQ(run_devhost({{"manifestUrl", url}, {"installDir", dir.string()}}, out), 0);
  const auto lines = lines_of(out);
  const auto resumed = records_with_phase(lines, "resuming_download");
  ASSERT_EQ(resumed.size(), 1u) << "no resume notice";
  EXPECT_EQ(resumed[0]["current_file"], "minimap.zip");
  EXPECT_EQ(resumed[0]["downloaded_bytes"], kept);
  EXPECT_EQ(resumed[0]["total_bytes"], size);
  EXPECT_EQ(resumed[0]["params"]["file"], "minimap.zip");
  EXPECT_TRUE(records_with_phase(lines, "downloading_minimap").empty());  // not started again
  EXPECT_EQ(records_with_phase(lines, "verifying_minimap_sha256").size(), 1u);  // the whole file hashed
  const auto sent = sent_for(path);
  ASSERT_EQ(sent.size(), requests_before + 2);
  EXPECT_EQ(sent.back(), (Sent{206, size - kept, "bytes=" + std::to_string(kept) + "-"}));
  EXPECT_EQ(read_file(dir / "assets/minimap/hd/.minimap_version"), minimap["sha256"].get<std::string>());
  EXPECT_FALSE(fs::is_empty(dir / "assets/minimap/hd/chunks"));
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_FALSE(fs::exists(temp.string() + ".resume"));
}

// The same zip archive with a comment: other bytes and digest, the same content.
std::string with_zip_comment(std::string zip, const std::string& comment) {
  const std::size_t eocd = zip.size() - 22;  // an archive written without a comment ends with it
  if (zip.size() < 22 || zip.compare(eocd, 4, "PK\x05\x06") != 0 || zip[zip.size() - 2] != 0 || zip.back() != 0) {
    throw std::runtime_error("not a zip archive without a comment");
  }
  zip[zip.size() - 2] = static_cast<char>(comment.size() & 0xff);
  zip[zip.size() - 1] = static_cast<char>(comment.size() >> 8);
  return zip + comment;
}

// A killed download that cannot be continued: the next run starts from zero and completes.
TEST(PatcherKillTest, InterruptedDownloadStartsAgainWhenItCannotBeContinued) {
  auto& stack = shared_stack();
  const json live = stack_manifest(stack, "live");
  const std::string file_name = live["releases"]["macos-arm64"]["file_name"];
  const fs::path root = stack.info()["releaseRoot"].get<std::string>();
  struct Case {
    std::string name;
    std::string cdn;  // stack.json key of the CDN tree that serves the package
    bool asks_range;  // the second run's request carries a Range
    std::function<void(const fs::path& package, json& release)> between_runs;
  };
  const Case cases[] = {
      {"server-ignores-range", "cdnNoRange", true, [](const fs::path&, json&) {}},
      {"changed-validator", "cdn", true,
       [](const fs::path& package, json&) {  // the same bytes published again: a new ETag and date
         fs::last_write_time(package, fs::last_write_time(package) + std::chrono::hours(1));
       }},
      {"new-digest", "cdn", false,
       [](const fs::path& package, json& release) {
         write_file(package, with_zip_comment(read_file(package), "published again"));
         release["sha256"] = sha256_of_file(package);
         release["size_bytes"] = fs::file_size(package);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path package = root / "patcher-tests" / c.name / file_name;
    fs::create_directories(package.parent_path());
    fs::copy_file(cdn_file(stack, live["releases"]["macos-arm64"]["url"]), package, fs::copy_options::overwrite_existing);
    json manifest = live;
    json& release = manifest["releases"]["macos-arm64"];
    release["url"] = stack.url(c.cdn) + "/patcher-tests/" + c.name + "/" + file_name;
    const std::string url = publish_manifest(stack, "restart-" + c.name, manifest);
    const std::string path = cdn_path(release["url"]);
    const fs::path dir = fresh_dir("restart-" + c.name);
    const fs::path out = fresh_dir("restart-" + c.name + ".txt");
    const fs::path temp = dir / (file_name + ".tmp.download");
    const std::uint64_t size = release["size_bytes"];

    const std::uint64_t kept = kill_when_partial_exceeds(
        {{"manifestUrl", url}, {"installDir", dir.string()}, {"bandwidthLimitBytesPerSecond", 400000}}, out, temp, size / 4);
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, size);
    ASSERT_TRUE(fs::exists(temp.string() + ".resume"));
    c.between_runs(package, release);
    ASSERT_EQ(publish_manifest(stack, "restart-" + c.name, manifest), url);

    EXPECT_EQ(run_devhost({{"manifestUrl", url}, {"installDir", dir.string()}}, out), 0);
    const auto lines = lines_of(out);
    EXPECT_TRUE(records_with_phase(lines, "resuming_download").empty());
    const auto started = records_with_phase(lines, "downloading_file");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["downloaded_bytes"], 0);
    const auto sent = sent_for(path);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent.back(), (Sent{200, release["size_bytes"].get<std::uint64_t>(),
                                 c.asks_range ? "bytes=" + std::to_string(kept) + "-" : "-"}));
    EXPECT_EQ(read_file(dir / ".current_version"), release["sha256"].get<std::string>());
    EXPECT_TRUE(fs::is_regular_file(dir / "talvex"));
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_FALSE(fs::exists(temp.string() + ".resume"));
  }
}

}  // namespace
}  // namespace patcher_it

