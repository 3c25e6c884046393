#include "crash_report/crash_report.hpp"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <thread>

#include "core/fs.hpp"
#include "../core/folder_contents.hpp"
#include "core/json.hpp"
#include "../core/selected_platform.hpp"
#include "env_guard.hpp"
#include "../core/temp_dir.hpp"

namespace crash_report {
namespace {

using crash_report_test::EnvGuard;
using core_test::names_in;
using core_test::read;
using core_test::TempDir;

void write(const fs::path& path, const std::string& text) {
  ASSERT_TRUE(core::write_file(path, text)) << path;
}

void set_mtime(const fs::path& path, int seconds_after_epoch_2020) {
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
  fs::last_write_time(path, base + std::chrono::seconds(seconds_after_epoch_2020));
}

// --- the record ------------------------------------------------------------------------------

TEST(CrashReportJson, WritesMembersInOrderAndOmitsMissingTail) {
  core_test::SelectedPlatform macos(core::Platform::MacOS);
  CrashReport r;
  r.crash_id = "c1";
  r.kind = CrashKind::NativeCrash;
  r.exit_code = 139;
  EXPECT_EQ(core::to_json_compact(to_json(r)),
            R"({"schema_version":1,"crash_id":"c1","kind":"native_crash","timestamp_utc":"","exit_code":139,)"
            R"("client_version":"","channel":null,"os":"macos","arch":"aarch64","thread":"process",)"
            R"("location":null,"message":"","backtrace":null,"log_file":null})");
  r.output_log_tail = "tail";
  EXPECT_EQ(to_json(r).back(), "tail");
  EXPECT_EQ(parse_crash_report(core::to_json_pretty(to_json(r))), r);
}

TEST(CrashReportJson, ReadsTolerantly) {
  core_test::SelectedPlatform macos(core::Platform::MacOS);
  auto minimal = parse_crash_report(R"({"message":"boom","kind":" Fatal_Startup ","extra":{"a":[1]}})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->kind, CrashKind::FatalStartup);
  EXPECT_EQ(minimal->schema_version, 1u);
  EXPECT_EQ(minimal->os, "macos");
  EXPECT_EQ(minimal->arch, "aarch64");
  EXPECT_EQ(minimal->thread, "process");
  EXPECT_EQ(minimal->message, "boom");
  EXPECT_FALSE(minimal->exit_code);

  for (const char* kind : {"", "segfault", "native-crash"}) {
    auto r = parse_crash_report(std::string(R"({"kind":")") + kind + "\"}");
    ASSERT_TRUE(r) << kind;
    EXPECT_EQ(r->kind, CrashKind::Panic) << kind;
  }
  EXPECT_EQ(parse_crash_report(R"({"kind":"MISSING_ASSETS"})")->kind, CrashKind::MissingAssets);

  auto positional = parse_crash_report(R"([2, "id-7", "native_crash", "2025-01-01T00:00:00Z", -3, "1.0", "test"])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->schema_version, 2u);
  EXPECT_EQ(positional->crash_id, "id-7");
  EXPECT_EQ(positional->kind, CrashKind::NativeCrash);
  EXPECT_EQ(positional->exit_code, -3);
  EXPECT_EQ(positional->channel, "test");
  EXPECT_EQ(positional->os, "macos");
}

TEST(CrashReportJson, RejectsInvalidReports) {
  for (const char* text : {
           R"({"message":"x"} trailing)",
           R"({"message":)",
           R"({"exit_code":"1"})",
           R"({"exit_code":1.5})",
           R"({"exit_code":4294967296})",
           R"({"schema_version":-1})",
           R"({"crash_id":null})",
           R"({"message":"a","message":"b"})",
           R"({"kind":3})",
           R"([1,"a","panic","t",null,"v",null,"os","arch","th",null,"m",null,null,null,"extra"])",
           R"("just text")",
           "",
       }) {
    EXPECT_FALSE(parse_crash_report(text)) << text;
  }
}

// --- claiming files --------------------------------------------------------------------------

TEST(ConsumeCrashReportFile, ReadsDeletesAndAddsRedactedTail) {
  TempDir dir;
  EnvGuard env;
  env.set("HOME", dir.path().string());
  write(dir / "session-1.json", R"({"message":"client panicked","kind":"Fatal_Startup "})");
  write(dir / "client-1.log", "starting in " + dir.path().string() + "/x\naccess_token=secret1\n");
  auto report = consume_crash_report_file(dir / "session-1.json", dir / "client-1.log");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->kind, CrashKind::FatalStartup);
  EXPECT_EQ(report->output_log_tail, "starting in <HOME>/x\naccess_token=<REDACTED>");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"client-1.log"});
  EXPECT_FALSE(consume_crash_report_file(dir / "session-1.json", dir / "client-1.log"));
}

TEST(ConsumeCrashReportFile, KeepsTheClientsOwnTail) {
  TempDir dir;
  write(dir / "r.json", R"({"output_log_tail":"own tail"})");
  write(dir / "s.log", "other\n");
  EXPECT_EQ(consume_crash_report_file(dir / "r.json", dir / "s.log")->output_log_tail, "own tail");
}

// A report the client wrote itself is as hostile as its log: every text in it is redacted.
TEST(ConsumeCrashReportFile, RedactsTheClientsOwnReportFieldByField) {
  TempDir dir;
  EnvGuard env;
  env.set("HOME", "/home/player");
  write(dir / "r.json", R"({"message":"refresh failed: refresh_token=rt-1","location":"auth.rs?code=c-2",)"
                        R"("backtrace":"at send: Authorization: Bearer bt-3","log_file":"/home/player/logs/c.log",)"
                        R"("output_log_tail":"> Bearer bt-4\napi_key=ak-5","channel":"live"})");
  auto report = consume_crash_report_file(dir / "r.json", std::nullopt);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->message, "refresh failed: refresh_token=<REDACTED>");
  EXPECT_EQ(report->location, "auth.rs?code=<REDACTED>");
  EXPECT_EQ(report->backtrace, "at send: Authorization: Bearer <REDACTED>");
  EXPECT_EQ(report->log_file, "<HOME>/logs/c.log");
  EXPECT_EQ(report->output_log_tail, "> Bearer <REDACTED>\napi_key=<REDACTED>");
  EXPECT_EQ(report->channel, "live");
}

TEST(ConsumeCrashReportFile, InvalidReportIsDeletedAndYieldsNothing) {
  TempDir dir;
  for (const std::string content : {"{not json", "{\"exit_code\":\"x\"}", "\xff\xfe{}"}) {
    write(dir / "pending_crash.json", content);
    EXPECT_FALSE(consume_crash_report_file(dir / "pending_crash.json", std::nullopt)) << content;
    EXPECT_TRUE(names_in(dir.path()).empty()) << content;
  }
  EXPECT_FALSE(consume_crash_report_file(dir / "missing.json", std::nullopt));
}

TEST(ConsumeCrashReportFile, ClaimedNamesAreUniquePerProcessAndAttempt) {
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(claimed_file_name("/c/session-abc.json", 7), "session-abc." + pid + ".7.consuming");
  EXPECT_EQ(claimed_file_name("/c/.hidden", 1), ".hidden." + pid + ".1.consuming");
  EXPECT_EQ(claimed_file_name("/", 2), "crash." + pid + ".2.consuming");
  EXPECT_EQ(claimed_file_name("/c/\xff.json", 3), "crash." + pid + ".3.consuming");
}

TEST(ConsumeCrashReportFile, OneOfManyRacingThreadsGetsTheReport) {
  TempDir dir;
  for (int round = 0; round < 30; ++round) {
    write(dir / "pending_crash.json", R"({"message":"race"})");
    std::atomic<int> winners{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        if (consume_crash_report_file(dir / "pending_crash.json", std::nullopt)) winners.fetch_add(1);
      });
    }
    go.store(true);
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(winners.load(), 1) << "round " << round;
    ASSERT_TRUE(names_in(dir.path()).empty());
  }
}

TEST(ConsumeCrashReportFile, OneOfTwoRacingProcessesGetsTheReport) {
  TempDir dir;
  for (int round = 0; round < 20; ++round) {
    write(dir / "pending_crash.json", R"({"message":"race"})");
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int c = 0; c < 2; ++c) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(gate[1]);
        char byte;
        [[maybe_unused]] auto released = ::read(gate[0], &byte, 1);  // when the parent closes its end
        const bool got = consume_crash_report_file(dir / "pending_crash.json", std::nullopt).has_value();
        ::_exit(got ? 0 : 1);
      }
      children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    int winners = 0;
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      if (WEXITSTATUS(status) == 0) ++winners;
    }
    ASSERT_EQ(winners, 1) << "round " << round;
    ASSERT_TRUE(names_in(dir.path()).empty());
  }
}

// --- exit descriptions and the log tail ------------------------------------------------------

TEST(DescribeNativeExit, ChoosesTheTemplate) {
  struct Case {
    bool has_code;
    int code;
    bool signalled;
    int signal;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {false, 0, true, 11, "Client terminated unexpectedly by signal 11 \u2014 SIGSEGV (Segmentation fault)."},
      {false, 0, true, 9, "Client terminated unexpectedly by signal 9 \u2014 SIGKILL (Forcefully killed by OS)."},
      {false, 0, true, 10, "Client terminated unexpectedly by signal 10 \u2014 SIGBUS (Bus error)."},
      {false, 0, true, 5, "Client terminated unexpectedly by signal 5 \u2014 Fatal signal."},
      {true, 1, false, 0,
       "Client terminated unexpectedly with exit code 1 (0x00000001) without writing a crash report."},
      {true, 255, false, 0,
       "Client terminated unexpectedly with exit code 255 (0x000000FF) without writing a crash report."},
      {false, 0, false, 0, "Client terminated unexpectedly without an exit code or crash report."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_native_exit(c.has_code, c.code, c.signalled, c.signal), c.expected);
  }
}

TEST(ReadLogTail, KeepsLastLinesRedactedAndBounded) {
  TempDir dir;
  std::string log;
  for (int i = 1; i <= 100; ++i) log += "line " + std::to_string(i) + " refresh_token=r" + std::to_string(i) + "\r\n";
  write(dir / "a.log", log);
  auto tail = read_log_tail(dir / "a.log", 60, 4096);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->substr(0, tail->find('\n')), "line 41 refresh_token=<REDACTED>");
  EXPECT_TRUE(tail->ends_with("line 100 refresh_token=<REDACTED>"));
  EXPECT_EQ(std::count(tail->begin(), tail->end(), '\n'), 59);

  EXPECT_EQ(read_log_tail(dir / "a.log", 60, 10)->size(), 10u);
  EXPECT_EQ(*read_log_tail(dir / "a.log", 60, 10), "<REDACTED>");
}

TEST(ReadLogTail, ReadsOnlyTheEndOfALargeLog) {
  TempDir dir;
  // Invalid UTF-8 early in the file and a line of three-byte characters across the cut: neither
  // reaches the tail, because only the last MiB is read and its partial first line is dropped.
  std::string log = "\xc3\x28 broken start\n";
  for (std::size_t i = 0; log.size() < 2 * kMaxLogTailBytes; ++i) log += "\xe2\x82\xac";
  log += "\nsecond to last\nlast line\n";
  write(dir / "big.log", log);
  EXPECT_EQ(read_log_tail(dir / "big.log", 60, 4096), "second to last\nlast line");
  // Just under the bound the whole file counts (its invalid start makes it unusable).
  write(dir / "fits.log", "\xc3\x28\n" + std::string(kMaxLogTailBytes - 20, 'x') + "\nend\n");
  EXPECT_FALSE(read_log_tail(dir / "fits.log", 60, 4096));
}

TEST(ReadLogTail, GivesNothingForEmptyUnreadableOrInvalidLogs) {
  TempDir dir;
  write(dir / "empty.log", "");
  write(dir / "blank.log", " \n\t\n  \n");
  write(dir / "binary.log", "ok\n\xc3\x28\n");
  EXPECT_FALSE(read_log_tail(dir / "empty.log", 60, 4096));
  EXPECT_FALSE(read_log_tail(dir / "blank.log", 60, 4096));
  EXPECT_FALSE(read_log_tail(dir / "binary.log", 60, 4096));
  EXPECT_FALSE(read_log_tail(dir / "missing.log", 60, 4096));
  EXPECT_FALSE(read_log_tail(dir.path(), 60, 4096));
}

// --- synthesis -------------------------------------------------------------------------------

bool is_crash_id(const std::string& id) {
  if (id.size() != 20 || id[8] != '-' || id[15] != '-') return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 15) continue;
    const bool digit = id[i] >= '0' && id[i] <= '9';
    const bool hex = digit || (id[i] >= 'a' && id[i] <= 'f');
    if (i < 15 ? !digit : !hex) return false;
  }
  return true;
}

TEST(SynthesizeNativeCrash, WritesThePairForAnExitCode) {
  core_test::SelectedPlatform macos(core::Platform::MacOS);
  TempDir dir;
  EnvGuard env;
  env.set("HOME", dir.path().string());
  write(dir / "client-s.log", "hello\nBearer abc123\n");
  NativeExitFacts facts{1, std::nullopt, "1.4.2", "test", dir / "client-s.log", dir / "crashes"};
  const CrashReport r = synthesize_native_crash(facts);

  EXPECT_TRUE(is_crash_id(r.crash_id)) << r.crash_id;
  EXPECT_EQ(r.kind, CrashKind::NativeCrash);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.client_version, "1.4.2");
  EXPECT_EQ(r.channel, "test");
  EXPECT_EQ(r.message, describe_native_exit(true, 1, false, 0));
  EXPECT_EQ(r.output_log_tail, "hello\nBearer <REDACTED>");
  EXPECT_EQ(r.timestamp_utc.size(), 20u);
  EXPECT_EQ(r.timestamp_utc.substr(0, 4) + r.timestamp_utc.substr(5, 2) + r.timestamp_utc.substr(8, 2),
            r.crash_id.substr(0, 8));
  EXPECT_EQ(r.log_file, "<HOME>/crashes/crash-" + r.crash_id + ".log");

  const fs::path json_path = dir / ("crashes/crash-" + r.crash_id + ".json");
  EXPECT_EQ(read(json_path), core::to_json_pretty(to_json(r)));
  EXPECT_EQ(read(dir / ("crashes/crash-" + r.crash_id + ".log")),
            std::string(80, '=') + "\n" +
                "TALVEX MMORPG CLIENT NATIVE CRASH REPORT (schema v1)\n" + std::string(80, '=') + "\n" +
                "Crash ID:       " + r.crash_id + "\n" +
                "Kind:           native_crash\n" +
                "Timestamp UTC:  " + r.timestamp_utc + "\n" +
                "Client Version: 1.4.2 (channel: test)\n" +
                "Platform:       macos/aarch64\n" +
                "Exit Code:      1\n" + std::string(80, '-') + "\n" +
                "Summary:\n" + r.message + "\n" + std::string(80, '-') + "\n" +
                "Session Output Tail:\nhello\nBearer <REDACTED>\n" + std::string(80, '=') + "\n");
}

// On Linux the report names the machine it happened on, not the macOS defaults.
TEST(SynthesizeNativeCrash, LinuxNamesTheRunningKernel) {
  core_test::SelectedPlatform linux_profile(core::Platform::Linux);
  TempDir dir;
  struct utsname names {};
  ASSERT_EQ(::uname(&names), 0);
  std::string machine = names.machine;
  for (char& c : machine) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const CrashReport r = synthesize_native_crash({1, std::nullopt, "1.0", std::nullopt, std::nullopt, dir.path()});
  EXPECT_EQ(r.os, "linux");
  EXPECT_EQ(r.arch, machine);
  EXPECT_NE(read(dir / ("crash-" + r.crash_id + ".log")).find("Platform:       linux/" + machine + "\n"), std::string::npos);
}

TEST(SynthesizeNativeCrash, SignalWithoutLogOrVersion) {
  TempDir dir;
  const CrashReport r = synthesize_native_crash({std::nullopt, 11, std::nullopt, std::nullopt, std::nullopt, dir.path()});
  EXPECT_EQ(r.exit_code, 139);
  EXPECT_EQ(r.client_version, "unknown");
  EXPECT_EQ(r.message, describe_native_exit(false, 0, true, 11));
  EXPECT_FALSE(r.output_log_tail);
  const std::string text = read(dir / ("crash-" + r.crash_id + ".log"));
  EXPECT_NE(text.find("Client Version: unknown (channel: unknown)\n"), std::string::npos);
  EXPECT_NE(text.find("Session Output Tail:\n<no session output captured>\n"), std::string::npos);
  EXPECT_EQ(read(dir / ("crash-" + r.crash_id + ".json")).find("output_log_tail"), std::string::npos);

  const CrashReport none = synthesize_native_crash({std::nullopt, std::nullopt, {}, {}, {}, dir.path()});
  EXPECT_FALSE(none.exit_code);
  EXPECT_NE(read(dir / ("crash-" + none.crash_id + ".log")).find("Exit Code:      unknown\n"), std::string::npos);
}

TEST(SynthesizeNativeCrash, StillReportsWhenTheFolderCannotBeWritten) {
  TempDir dir;
  write(dir / "not-a-folder", "x");
  const CrashReport r = synthesize_native_crash({3, std::nullopt, "1.0", {}, {}, dir / "not-a-folder"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.log_file);
}

// --- pruning ---------------------------------------------------------------------------------

TEST(PruneCrashDir, KeepsTwentyNewestPlusProtectedFiles) {
  TempDir dir;
  for (int i = 0; i < 25; ++i) {
    const std::string name = "crash-old" + std::to_string(100 + i);
    write(dir / (name + ".json"), "{}");
    set_mtime(dir / (name + ".json"), i);
    write(dir / (name + ".log"), "x");
    set_mtime(dir / (name + ".log"), i);
  }
  write(dir / "pending_crash.json", "{}");
  set_mtime(dir / "pending_crash.json", -100);
  write(dir / "notes.txt", "keep");
  set_mtime(dir / "notes.txt", -100);
  fs::create_directory(dir / "folder.json");

  const CrashReport fresh = synthesize_native_crash({1, std::nullopt, {}, {}, {}, dir.path()});
  const auto names = names_in(dir.path());
  auto count = [&](const std::string& suffix) {
    return std::count_if(names.begin(), names.end(), [&](const std::string& n) { return n.ends_with(suffix); });
  };
  // The new pair is protected, so 20 old files of each kind survive beside it.
  EXPECT_EQ(count(".json"), 20 + 1 + 1 + 1);  // old, new, pending, the folder
  EXPECT_EQ(count(".log"), 20 + 1);
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(fs::exists(dir / ("crash-old" + std::to_string(100 + i) + ".json"))) << i;
  }
  EXPECT_TRUE(fs::exists(dir / "crash-old105.json"));
  EXPECT_TRUE(fs::exists(dir / "pending_crash.json"));
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
  EXPECT_TRUE(fs::exists(dir / ("crash-" + fresh.crash_id + ".json")));
}

TEST(PruneCrashDir, EqualTimesKeepTheHigherNameAndLinksCount) {
  TempDir dir;
  for (const char* name : {"a.log", "b.log", "c.log"}) {
    write(dir / name, "x");
    set_mtime(dir / name, 50);
  }
  write(dir / "target.txt", "x");
  set_mtime(dir / "target.txt", 10);
  fs::create_symlink(dir / "target.txt", dir / "z-link.log");  // the link's target is a regular file
  fs::create_symlink(dir / "gone", dir / "dangling.log");
  write(dir / ".log", "hidden, no extension");
  write(dir / "upper.LOG", "other extension");
  prune_entries_by_extension(dir.path(), "log", 2, {"a.log"});
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{".log", "a.log", "b.log", "c.log", "dangling.log", "target.txt", "upper.LOG"}));
  prune_entries_by_extension(dir.path(), "log", 1, {});
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{".log", "c.log", "dangling.log", "target.txt", "upper.LOG"}));
  prune_entries_by_extension(dir / "missing", "log", 0, {});  // nothing to list: no effect
}

}  // namespace
}  // namespace crash_report
