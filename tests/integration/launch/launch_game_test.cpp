// launch_game end to end: the real back end in talvex-devhost, the demo game client, the local
// identity provider and game API.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "devhost_process.hpp"
#include "stack.hpp"

namespace launch_test {
namespace {

namespace fs = std::filesystem;
using talvex::testing::shared_stack;

// A missing or unreadable file reads as an empty string, so a failed lookup shows up in the
// caller's comparison and not as an exception.
std::string read_text(const fs::path& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The process is gone, zombie or not.
bool process_gone(int pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

// Each test gets its own HOME, install folder and devhost process below one temporary root, while
// the identity provider and game API belong to a stack that the tests share.
class LaunchGame : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters inside the string itself, so the pattern has to be a
    // writable string, and root_ is taken from it only after the call.
    std::string pattern = (fs::temp_directory_path() / "talvex-launch-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    home_ = root_ / "home";
    user_dir_ = home_ / "Library" / "Application Support" / "Talvex";
    install_ = root_ / "game";
    fs::create_directories(user_dir_);
    fs::create_directories(install_);
    fs::copy_file(talvex::testing::build_dir() / "talvex-fake-client", install_ / "talvex");
    // The tests expect this version again in the client's log and in the crash report's
    // client_version.
    std::ofstream(install_ / "talvex.version") << "1.2.3\n";
    // The API remembers the codes it has issued. Without the reset, the tests that count them
    // would also see codes from earlier tests.
    shared_stack().control("api", "reset", json::object());
    host_ = std::make_unique<DevhostProcess>(talvex::testing::build_dir() / "talvex-devhost", home_);
    ASSERT_TRUE(host_->running());
  }

  void TearDown() override {
    // The devhost object goes first because the folder removed next is that process's HOME. The
    // error_code overload keeps a failed cleanup from throwing.
    host_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The login is still open when auth_login_url arrives: the event carries the URL that the stack
  // then signs in to as a user, and only afterwards is the command's own answer collected. This
  // uses up command id 1, which matters to tests that compare whole answers.
  void sign_in() {
    auto& stack = shared_stack();
    const int id = host_->send("auth_start_login", {{"issuerUrl", stack.url("idp")}, {"apiResource", stack.url("api")}});
    auto announced = host_->event("auth_login_url");
    ASSERT_TRUE(announced) << "no auth_login_url event";
    const json report = stack.sign_in((*announced)["payload"]["authorizationUrl"].get<std::string>(), "alice");
    ASSERT_TRUE(report.value("ok", false)) << report.dump();
    auto answer = host_->answer(id);
    // Success is judged by the presence of the "ok" key, since its value may be null.
    ASSERT_TRUE(answer && answer->contains("ok")) << (answer ? answer->dump() : "no answer");
  }

  // The temporary stream closes at the end of the statement, so the mode is written out before the
  // next launch starts a client. Earlier content is replaced, and an empty mode leaves an empty
  // file.
  void set_mode(const std::string& mode) { std::ofstream(user_dir_ / "fake-client-mode") << mode; }

  // The inner list holds two plain strings and no key-value pairs, so "args" becomes the array
  // ["--api", url] and not an object. The same URL is also given as apiUrl, which the launcher
  // itself uses.
  json launch_args(bool safe_mode = false) const {
    const std::string api = shared_stack().url("apiLive");
    return {{"installDir", install_.string()}, {"args", {"--api", api}}, {"channel", "live"},
            {"safeMode", safe_mode}, {"realm", nullptr}, {"apiUrl", api}};
  }

  // Launches and waits for the answer; returns it.
  json launch(const json& args) {
    const int id = host_->send("launch_game", args);
    auto answer = host_->answer(id, std::chrono::seconds(30));
    // A missing answer becomes an error object, so checks for "ok" fail with readable text and no
    // empty optional is dereferenced.
    return answer ? *answer : json{{"error", "<no answer>"}};
  }

  // The session's end as the interface sees it: the event line.
  json session_end() {
    // wait_for continues after the previous match, so with several sessions in one test each call
    // finds the next end and not an earlier one again. Either event is accepted, which lets the
    // caller report the wrong kind instead of running into the timeout.
    auto end = host_->wait_for(
        [](const json& line) {
          return line.contains("event") && (line["event"] == "client_exited" || line["event"] == "client_crashed");
        },
        std::chrono::seconds(30));
    return end ? *end : json{{"event", "<none>"}};
  }

  // With exceptions turned off, a missing or incomplete file gives a discarded JSON value instead
  // of a parse error.
  json last_run() const { return json::parse(read_text(user_dir_ / "fake-client-last-run.json"), nullptr, false); }

  fs::path root_, home_, user_dir_, install_;
  std::unique_ptr<DevhostProcess> host_;
};

TEST_F(LaunchGame, SignedInLaunchHandsTheCodeOverAndTheWindowComesBack) {
  sign_in();
  set_mode("");
  // Taken before the launch, so that window_lines(mark) leaves out everything printed earlier.
  const std::size_t mark = host_->lines().size();
  // The id is 2 because ids start at 1 and sign_in sent the first command.
  EXPECT_EQ(launch(launch_args(true)), (json{{"id", 2}, {"ok", nullptr}}));
  const json end = session_end();
  EXPECT_EQ(end, (json{{"event", "client_exited"}, {"payload", nullptr}}));
  // window_lines reads no further output, so all four lines must have arrived by the time
  // session_end returned.
  EXPECT_EQ(host_->window_lines(mark), (std::vector<std::string>{"hide", "unminimize", "show", "focus"}));

  // The code the game API issued reached the client over standard input, and only there.
  const json issued = shared_stack().control("api", "state")["issued"];
  ASSERT_EQ(issued.size(), 1u);
  const std::string code = issued[0]["code"];
  const json run = last_run();
  // The comparison is on the exact text: compact JSON with this one key and no trailing newline.
  EXPECT_EQ(run["stdinPayload"], (json{{"handoff_code", code}}.dump()));
  EXPECT_EQ(run["cwd"], install_.string());
  // The launcher's sockets (the pooled connection to the game API among them) stay behind.
  EXPECT_EQ(run["descriptors"], (json{0, 1, 2}));
  EXPECT_EQ(run["processGroup"], run["pid"]) << "the client leads a process group of its own";

  const std::vector<std::string> args = run["args"];
  // Checked before args[5] is read below; index 5 is the value that follows "--crash-out".
  ASSERT_EQ(args.size(), 11u) << run["args"].dump();
  const std::string crash_out = args[5];
  // The session id is not known in advance, so it is cut out of the path: "session-ab12.json" has
  // the stem "session-ab12", and dropping the 8 characters of "session-" leaves "ab12". The log
  // file below must carry the same id.
  const std::string session_id = fs::path(crash_out).stem().string().substr(std::string("session-").size());
  // The caller's own arguments come first, followed by those the launcher adds. "--safe-mode" is
  // there because launch_args was called with true.
  EXPECT_EQ(args, (std::vector<std::string>{"--api", shared_stack().url("apiLive"), "--user-dir", user_dir_.string(),
                                            "--crash-out", (user_dir_ / "crashes" / ("session-" + session_id + ".json")).string(),
                                            "--channel", "live", "--launched-by-launcher", "--safe-mode",
                                            "--auth-handoff-stdin"}));
  for (const auto& arg : args) EXPECT_FALSE(contains(arg, code));

  const std::string log = read_text(user_dir_ / "logs" / ("client-" + session_id + ".log"));
  EXPECT_TRUE(contains(log, "Talvex Client v1.2.3 starting")) << log;
  EXPECT_TRUE(contains(log, "auth handoff payload: {\"handoff_code\":\"" + code + "\"}")) << log;
  EXPECT_TRUE(contains(log, "client exiting normally")) << log;
}

// One devhost runs through all the cases, so each case also shows that the session before it left
// the launcher ready for another launch.
TEST_F(LaunchGame, ExitStatusDecidesBetweenExitAndCrash) {
  sign_in();
  struct Case {
    std::string mode;
    bool crash;
    int exit_code;
    std::string message;
  };
  // Ending by signal 1, 2 or 15 counts as a normal exit, and so do the codes 129, 130 and 143,
  // which are 128 plus those signal numbers. Any other signal or nonzero code listed here is a
  // crash; signal 9 is reported as 128 + 9 = 137.
  const std::vector<Case> cases = {
      {"exit:0", false, 0, ""},
      {"exit:129", false, 0, ""},
      {"exit:130", false, 0, ""},
      {"exit:143", false, 0, ""},
      {"signal:1", false, 0, ""},
      {"signal:2", false, 0, ""},
      {"signal:15", false, 0, ""},
      {"exit:1", true, 1, "Client terminated unexpectedly with exit code 1 (0x00000001) without writing a crash report."},
      {"signal:9", true, 137, "Client terminated unexpectedly by signal 9 \u2014 SIGKILL (Forcefully killed by OS)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    set_mode(c.mode);
    const std::size_t mark = host_->lines().size();
    const json answer = launch(launch_args());
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    const json end = session_end();
    const json pid = last_run()["pid"];
    ASSERT_TRUE(pid.is_number_integer());
    // A zombie still has its /proc entry, so this holds only if the client was reaped before its
    // end was announced.
    EXPECT_TRUE(process_gone(pid.get<int>()));
    if (!c.crash) {
      EXPECT_EQ(end, (json{{"event", "client_exited"}, {"payload", nullptr}}));
      EXPECT_EQ(host_->window_lines(mark), (std::vector<std::string>{"hide", "unminimize", "show", "focus"}));
      continue;
    }
    ASSERT_EQ(end["event"], "client_crashed");
    const json report = end["payload"];
    EXPECT_EQ(report["kind"], "native_crash");
    EXPECT_EQ(report["exit_code"], c.exit_code);
    EXPECT_EQ(report["message"], c.message);
    EXPECT_EQ(report["client_version"], "1.2.3");
    EXPECT_EQ(report["channel"], "live");
    EXPECT_EQ(host_->window_lines(mark),
              (std::vector<std::string>{"hide", "unminimize", "show", "focus", "attention critical"}));

    // The tail is the client's output with its secrets, the handoff code and HOME removed.
    const std::string tail = report["output_log_tail"];
    const std::string code = shared_stack().control("api", "state")["issued"][0]["code"];
    // Only the values are replaced. The key names stay, so the log remains readable.
    EXPECT_TRUE(contains(tail, "access_token=<REDACTED> refresh_token=<REDACTED>")) << tail;
    EXPECT_TRUE(contains(tail, "Authorization: Bearer <REDACTED>")) << tail;
    EXPECT_TRUE(contains(tail, "{\"handoff_code\":\"<REDACTED>\"}")) << tail;
    EXPECT_TRUE(contains(tail, "HOME=<HOME>")) << tail;
    for (const std::string& secret : {std::string("fake-access-0f3c9a"), std::string("fake-bearer-4d2e8c"), code,
                                     home_.string()}) {
      EXPECT_FALSE(contains(tail, secret)) << secret;
    }
    const std::string id = report["crash_id"];
    const fs::path crashes = user_dir_ / "crashes";
    // The path inside the report has HOME replaced as well, so it cannot be opened as it stands;
    // the checks below build the real path from user_dir_.
    EXPECT_EQ(report["log_file"], "<HOME>/Library/Application Support/Talvex/crashes/crash-" + id + ".log");
    // The saved report must equal the event's payload field by field, including the redacted tail.
    EXPECT_EQ(json::parse(read_text(crashes / ("crash-" + id + ".json"))), report);
    EXPECT_TRUE(contains(read_text(crashes / ("crash-" + id + ".log")), "Exit Code:      " + std::to_string(c.exit_code)));
  }
}

TEST_F(LaunchGame, ReportWrittenByTheClientWinsOverItsExitCode) {
  sign_in();
  set_mode("crash-report:fatal_startup");
  ASSERT_TRUE(launch(launch_args()).contains("ok"));
  const json end = session_end();
  ASSERT_EQ(end["event"], "client_crashed") << end.dump();
  EXPECT_EQ(end["payload"]["kind"], "fatal_startup");
  EXPECT_EQ(end["payload"]["message"], "Fake client crash (fatal_startup) requested by test mode");
  // The output tail is expected here too, although the kind and message come from the client's own
  // report.
  EXPECT_TRUE(contains(end["payload"]["output_log_tail"].get<std::string>(), "access_token=<REDACTED>"));
  // The session file was consumed; the launcher wrote no report of its own.
  std::vector<std::string> left;
  // directory_iterator throws if the folder does not exist, so the crashes folder must be present
  // and empty.
  for (const auto& entry : fs::directory_iterator(user_dir_ / "crashes")) left.push_back(entry.path().filename());
  EXPECT_TRUE(left.empty()) << left.size();
}

// The long code matters: a short payload would fit into the kernel's buffer, and the write would
// succeed even though nobody reads it.
TEST_F(LaunchGame, ClientThatNeverReadsALargePayloadIsKilledAfterTwoSeconds) {
  sign_in();
  shared_stack().control("api", "mode", {{"realm", "live"}, {"mode", "long_code"}});
  set_mode("no-stdin,sleep:20000");
  const std::size_t mark = host_->lines().size();
  const auto started = std::chrono::steady_clock::now();
  const json answer = launch(launch_args());
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(answer.value("error", ""), "Process execution error: Timed out delivering auth handoff to client stdin");
  // The lower bound shows that the launcher really waited for its two seconds. The upper one
  // leaves room for the handoff request and the kill, yet fails if the launcher waits for the
  // client to end by itself.
  EXPECT_GE(took, std::chrono::seconds(2));
  EXPECT_LT(took, std::chrono::seconds(6));
  // The window is not hidden until the handoff has succeeded, so a failed launch leaves it
  // untouched.
  EXPECT_TRUE(host_->window_lines(mark).empty());
  const json pid = last_run()["pid"];
  ASSERT_TRUE(pid.is_number_integer());
  EXPECT_TRUE(process_gone(pid.get<int>()));  // killed and reaped: no zombie left

  // The failed launch gave the flag back.
  shared_stack().control("api", "mode", {{"realm", "live"}, {"mode", "ok"}});
  set_mode("exit:0");
  EXPECT_TRUE(launch(launch_args()).contains("ok"));
  EXPECT_EQ(session_end()["event"], "client_exited");
}

TEST_F(LaunchGame, SecondLaunchWhileTheFirstRunsIsRefused) {
  sign_in();
  set_mode("sleep:1500");
  ASSERT_TRUE(launch(launch_args()).contains("ok"));
  const json refused = launch(launch_args());
  EXPECT_EQ(refused.value("error", ""), "client_already_running: Client is already running");
  // The first session has to end before the next launch, which would otherwise be refused as
  // already running and never reach the executable check.
  EXPECT_EQ(session_end()["event"], "client_exited");

  // A missing executable fails after the handoff and also gives the flag back.
  json missing = launch_args();
  missing["installDir"] = (root_ / "empty").string();
  EXPECT_EQ(launch(missing).value("error", ""), "Client executable not found at: " + (root_ / "empty" / "client").string());
  set_mode("exit:0");
  EXPECT_TRUE(launch(launch_args()).contains("ok"));
  EXPECT_EQ(session_end()["event"], "client_exited");
  // The three codes belong to the first launch, the one with the missing executable and the last
  // one.
  EXPECT_EQ(shared_stack().control("api", "state")["issued"].size(), 3u);  // the refused launch asked for no code
}

// Without overrides the launch talks to the configured game API, the audience of the
// configured identity provider, so the first check that fails is the missing session.
const json kDefaultServiceLaunch = {{"channel", "live"}, {"args", json::array()}};
const std::string kNotSignedIn = "not_authenticated: Please sign in with your Talvex account before launching the game.";

TEST_F(LaunchGame, WithoutASessionLaunchFailsAndLeavesTheFlagClear) {
  json args = kDefaultServiceLaunch;
  args["installDir"] = install_.string();
  EXPECT_EQ(launch(args).value("error", ""), kNotSignedIn);
  EXPECT_EQ(launch(args).value("error", ""), kNotSignedIn);  // not "client_already_running"
  // Counting from index 0 covers the devhost's whole output, so neither failed launch touched the
  // window.
  EXPECT_TRUE(host_->window_lines().empty());
}

TEST_F(LaunchGame, InvokeAnswersWithTheErrorLine) {
  json args = kDefaultServiceLaunch;
  args["installDir"] = install_.string();
  // This is a separate one-shot devhost with the same HOME, not host_. The error is printed as a
  // JSON string, quotes included, and the exit status is 1.
  const auto result = talvex::testing::run_command(
      {"env", "-u", "DBUS_SESSION_BUS_ADDRESS", "-u", "DISPLAY", "HOME=" + home_.string(),
       (talvex::testing::build_dir() / "talvex-devhost").string(), "invoke", "launch_game", args.dump()});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "error " + json(kNotSignedIn).dump() + "\n");
}

// The client exits normally here, so no crash event is sent, and the report it left behind is
// fetched by command.
TEST_F(LaunchGame, PendingCrashFromAClientIsPickedUpOnce) {
  sign_in();
  set_mode("pending-crash:missing_assets");
  ASSERT_TRUE(launch(launch_args()).contains("ok"));
  EXPECT_EQ(session_end()["event"], "client_exited");
  const json first = host_->answer(host_->send("consume_pending_crash_report")).value_or(json());
  EXPECT_EQ(first["ok"]["kind"], "missing_assets") << first.dump();
  EXPECT_FALSE(first["ok"].contains("output_log_tail"));
  const json second = host_->answer(host_->send("consume_pending_crash_report")).value_or(json());
  // Ids 1 to 3 went to the sign-in, the launch and the first consume. A null "ok" means that no
  // report is left.
  EXPECT_EQ(second, (json{{"id", 4}, {"ok", nullptr}}));
}

}  // namespace
}  // namespace launch_test
