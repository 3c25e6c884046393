// The launcher with test hooks, for the shell's integration tests and benchmarks. It runs the real
// start-up (launcher_lib::run) and only changes what the environment asks for:
//   TALVEX_TESTHOST_FEED_URL / _FEED_KEY   update feed and its public key (the test stack's)
//   TALVEX_TESTHOST_ASSETS=interface       show the embedded interface instead of the test page
//   TALVEX_TESTHOST_QUERY                  query string for the start page (the test scenario)
//   TALVEX_TESTHOST_REPORT                 file that `test_report` appends JSON lines to
//   TALVEX_TESTHOST_PROBE                  file that start-up timings are written to
// and adds the commands test_report, test_emit, test_window and probe_mark.
#include <time.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "commands/events.hpp"
#include "lib/launcher.hpp"
#include "page_probe.hpp"

const platform::AssetTable& talvex_shell_test_page();

namespace {

using commands::Args;
using commands::ArgType;
using commands::CommandResult;
using core::Json;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

void append_line(const std::string& path, const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::ofstream out(path, std::ios::app);
  out << line << '\n';
}

long long monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void add_test_commands(commands::Dispatcher& dispatcher, commands::AppContext& app) {
  const std::string report_path = env("TALVEX_TESTHOST_REPORT");
  const std::string probe_path = env("TALVEX_TESTHOST_PROBE");
  dispatcher.add_sync("test_report", {{"entry", ArgType::Object, true}}, [report_path](const Args& args) -> CommandResult {
    if (!report_path.empty()) append_line(report_path, core::to_json_compact(*args.object("entry")));
    return Json(nullptr);
  });
  dispatcher.add_sync("probe_mark", {{"name", ArgType::String, true}}, [probe_path](const Args& args) -> CommandResult {
    if (!probe_path.empty()) append_line(probe_path, *args.string("name") + " " + std::to_string(monotonic_ns()));
    return Json(nullptr);
  });
  // Events from a runtime thread, as long-running commands send them.
  dispatcher.add_async("test_emit", {{"count", ArgType::UnsignedInteger, true}},
                       [&app](Args args) -> runtime::Task<CommandResult> {
                         const auto count = *args.unsigned_integer("count");
                         for (std::uint64_t i = 0; i < count; ++i) app.shell.emit("test_event", Json{{"seq", i}});
                         co_return Json(count);
                       });
  dispatcher.add_sync("test_window",
                      {{"action", ArgType::String, true}, {"status", ArgType::String}, {"kind", ArgType::String}},
                      [&app](const Args& args) -> CommandResult {
                        auto window = app.shell.main_window();
                        if (!window) return core::fail(std::string("no window"));
                        const auto action = *args.string("action");
                        if (action == "progress") {
                          const double percent = args.raw().value("percent", 0.0);
                          commands::update_window_progress(*window, args.string("status").value_or(""),
                                                           static_cast<float>(percent));
                        } else if (action == "attention") {
                          window->request_attention(args.string("kind") == "critical" ? core::AttentionKind::Critical
                                                                                       : core::AttentionKind::Informational);
                        } else if (action == "hide") {
                          window->hide();
                        }
                        return Json(nullptr);
                      });
}

}  // namespace

int main() {
  auto config = launcher_lib::embedded_config();
#ifdef TESTHOST_VERSION
  config.version = TESTHOST_VERSION;
#endif
  if (auto url = env("TALVEX_TESTHOST_FEED_URL"); !url.empty()) config.update_endpoint = url;
  if (auto key = env("TALVEX_TESTHOST_FEED_KEY"); !key.empty()) config.update_public_key = key;
  if (env("TALVEX_TESTHOST_ASSETS") != "interface") config.assets = &talvex_shell_test_page();
  if (auto query = env("TALVEX_TESTHOST_QUERY"); !query.empty()) config.start_path += "?" + query;
  if (!env("TALVEX_TESTHOST_PROBE").empty()) config.document_start_scripts.push_back(test_support::kPageProbeScript);
  config.extra_commands = add_test_commands;
  return launcher_lib::exit_code_for(launcher_lib::run(config));
}
