// The demo game client. It does what the launcher relies on (version probe, handoff over standard
// input, crash files, exit statuses) and, for tests, whatever its behaviour text asks for.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "behaviour.hpp"
#include "crash_file.hpp"
#include "options.hpp"
#include "preferences.hpp"

namespace fs = std::filesystem;
using fake_client::Step;

namespace {

constexpr const char* kVersionFile = "talvex.version";  // next to the executable
// Lives in the --user-dir folder; each run replaces the record of the run before.
constexpr const char* kLastRunFile = "fake-client-last-run.json";
constexpr int kUsageExit = 64;

// std::endl flushes every line, so a reader sees it at once and it is not lost when a signal ends
// the process.
void log(const std::string& line) { std::cout << line << std::endl; }

fs::path own_folder() {
  std::error_code ec;
  // Where this link cannot be read, as on systems without /proc, the working folder stands in for
  // the executable's folder.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path(ec) : exe.parent_path();
}

// The version is read at run time so that one build can be packed as several releases.
std::string client_version() {
  if (const char* env = std::getenv("TALVEX_FAKE_CLIENT_VERSION"); env != nullptr && *env != '\0') {
    return env;
  }
  std::ifstream file(own_folder() / kVersionFile);
  std::string version;
  // Takes the first word only, so a trailing newline does not end up in the version. A file that
  // is absent or blank falls through to "0.0.0".
  if (file >> version) return version;
  return "0.0.0";
}

// Returns only at end of input, so it blocks until the writing side has closed its end of the
// pipe.
std::string read_all_stdin() {
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : " ") + item;
  return out;
}

void log_session_facts(const fake_client::Options& options, const std::string& version) {
  std::error_code ec;
  log("Talvex Client v" + version + " starting (pid " + std::to_string(getpid()) + ")");
  log("working folder: " + fs::current_path(ec).string());
  log("arguments: " + join(options.all));
  const char* home = std::getenv("HOME");
  log(std::string("HOME=") + (home ? home : ""));
  log("channel: " + options.channel.value_or("<none>") + ", api: " + options.api.value_or("<none>"));
  log(std::string("safe mode: ") + (options.safe_mode ? "on" : "off") +
      ", launched by launcher: " + (options.launched_by_launcher ? "yes" : "no"));
  if (options.user_dir) {
    // No value means the file could not be opened. A file that lacks some keys still gives a
    // result, with those fields shown as "<unset>".
    const auto prefs = fake_client::read_preferences(fs::path(*options.user_dir) / "client.toml");
    if (prefs) {
      log("preferences: fullscreen=" + prefs->fullscreen.value_or("<unset>") +
          " vsync=" + prefs->vsync.value_or("<unset>") + " language=" + prefs->language.value_or("<unset>"));
    } else {
      log("preferences: no client.toml");
    }
  }
}

// Lines that a real client might print and that must never reach a crash report unredacted.
void log_fake_secrets() {
  log("session: access_token=fake-access-0f3c9a refresh_token=fake-refresh-77b1");
  log("http: GET /api/v1/characters Authorization: Bearer fake-bearer-4d2e8c");
  log("auth: restored {\"accessToken\":\"fake-access-json\",\"id_token\":\"fake-id\"}");
}

std::optional<std::string> receive_handoff(const fake_client::Options& options,
                                           const fake_client::Behaviour& behaviour) {
  // Both early exits answer nullopt, meaning nothing was read. An input that was read but empty
  // gives an empty string instead, and write_last_run keeps the two apart.
  if (!options.auth_handoff_stdin) return std::nullopt;
  if (!behaviour.read_stdin) {
    log("auth handoff: not reading standard input (test mode)");
    return std::nullopt;
  }
  const std::string payload = read_all_stdin();
  log("auth handoff payload: " + payload);
  // The last argument turns exceptions off: malformed input gives a discarded value, which is not
  // an object and so takes the else branch below.
  const auto json = nlohmann::json::parse(payload, nullptr, false);
  // The order of the tests matters: operator[] on a const JSON object requires the key to exist,
  // so contains must come first.
  if (json.is_object() && json.contains("handoff_code") && json["handoff_code"].is_string()) {
    log("auth handoff: received a code of " + std::to_string(json["handoff_code"].get<std::string>().size()) +
        " characters");
  } else {
    log("auth handoff: payload is not a handoff object");
  }
  return payload;
}

// The descriptors this process started with, without the one that lists them.
std::vector<int> open_descriptors() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    // opendir holds a descriptor of its own that shows up in the listing; it did not exist before
    // this call, so it is left out.
    if (fd != ::dirfd(dir)) fds.push_back(fd);
  }
  ::closedir(dir);
  // The directory lists its entries in no guaranteed order; sorting makes records comparable
  // between runs.
  std::sort(fds.begin(), fds.end());
  return fds;
}

void write_last_run(const fake_client::Options& options, const std::string& version,
                    const std::optional<std::string>& payload, const std::string& mode,
                    const std::vector<int>& descriptors) {
  if (!options.user_dir) return;
  std::error_code ec;
  const char* home = std::getenv("HOME");
  // A list of pairs that each start with a string becomes a JSON object. stdinPayload is null when
  // nothing was read and "" when the input was empty.
  const fake_client::Json record = {
      {"pid", getpid()},
      {"version", version},
      {"args", options.all},
      {"cwd", fs::current_path(ec).string()},
      {"home", home ? home : ""},
      {"stdinPayload", payload ? fake_client::Json(*payload) : fake_client::Json()},
      {"mode", mode},
      {"descriptors", descriptors},
      {"processGroup", ::getpgrp()},
  };
  const auto error = fake_client::write_json_atomic(fs::path(*options.user_dir) / kLastRunFile, record);
  if (!error.empty()) log("last-run record: " + error);
}

void write_crash(const fs::path& path, const Step& step, const fake_client::Options& options,
                 const std::string& version) {
  // The process is still running when it writes this, so there is no exit code yet and the report
  // carries null.
  const fake_client::CrashFacts facts{step.text, std::nullopt, version, options.channel,
                                      "Fake client crash (" + step.text + ") requested by test mode"};
  const auto error = fake_client::write_json_atomic(path, fake_client::make_crash_report(facts));
  log(error.empty() ? "crash report written to " + path.string() : "crash report: " + error);
}

// Ends the process so that its parent sees a death by signal, not an ordinary exit status.
[[noreturn]] void die_by_signal(int number) {
  std::cout.flush();
  // A signal ignored by the parent stays ignored across exec; restoring the default action lets
  // the raise take effect.
  std::signal(number, SIG_DFL);
  std::raise(number);
  // For example, signal:0 passes the parser but raises nothing, so the process exits with 128.
  std::_Exit(128 + number);  // only reached for a signal that does not end a process
}

// Runs the steps; returns the exit code when no step ended the process.
int run_steps(const fake_client::Behaviour& behaviour, const fake_client::Options& options,
              const std::string& version) {
  // Steps run one after another on this thread, so a sleep delays all that follow. Writing a crash
  // report does not end the client: "crash-report,sleep:500,exit:3" writes the report, waits half
  // a second and then exits with 3.
  for (const auto& step : behaviour.steps) {
    switch (step.kind) {
      case Step::Kind::Sleep:
        std::this_thread::sleep_for(std::chrono::milliseconds(step.number));
        break;
      case Step::Kind::Lines:
        for (long i = 1; i <= step.number; ++i) {
          log("log line " + std::to_string(i) + " of " + std::to_string(step.number));
        }
        break;
      case Step::Kind::CrashReport:
        if (options.crash_out) {
          write_crash(*options.crash_out, step, options, version);
        } else {
          log("crash report: no --crash-out path given");
        }
        break;
      case Step::Kind::PendingCrash:
        if (options.user_dir) {
          write_crash(fs::path(*options.user_dir) / "crashes" / "pending_crash.json", step, options, version);
        } else {
          log("pending crash: no --user-dir given");
        }
        break;
      case Step::Kind::Exit:
        log("exiting with code " + std::to_string(step.number));
        // Leaves the loop, so steps after an exit never run. On POSIX systems the parent sees only
        // the low eight bits: 256 arrives as 0.
        return static_cast<int>(step.number);
      case Step::Kind::Signal:
        log("dying by signal " + std::to_string(step.number));
        // Needs no break, since die_by_signal does not return.
        die_by_signal(static_cast<int>(step.number));
    }
  }
  log("client exiting normally");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Must stay first: files opened later would otherwise be counted among the descriptors inherited
  // from the parent.
  const std::vector<int> descriptors = open_descriptors();
  const auto options = fake_client::parse_options(std::vector<std::string>(argv + 1, argv + argc));
  const std::string version = client_version();
  // The version probe answers before the behaviour text is looked at, so a bad text cannot make it
  // fail, and no log lines mix with its output.
  if (options.version_only) {
    std::cout << "Talvex Client v" << version << "\n";
    return 0;
  }
  const std::string mode = fake_client::behaviour_text(options.user_dir);
  auto parsed = fake_client::parse_behaviour(mode);
  // Stops before standard input is read or a last-run record is written, so a mistyped directive
  // shows up as this exit code and not as a half-finished run.
  if (const auto* bad = std::get_if<std::string>(&parsed)) {
    std::cerr << "talvex: unknown test behaviour '" << *bad << "'" << std::endl;
    return kUsageExit;
  }
  const auto& behaviour = std::get<fake_client::Behaviour>(parsed);
  log_session_facts(options, version);
  const auto payload = receive_handoff(options, behaviour);
  log_fake_secrets();
  // Comes before the steps because one of them may kill the process; the record is on disk by
  // then.
  write_last_run(options, version, payload, mode, descriptors);
  return run_steps(behaviour, options, version);
}
