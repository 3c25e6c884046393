// talvex-devhost: the launcher's back end without a window, for tests, benchmarks and people.
//
//   talvex-devhost invoke COMMAND [ARGS_JSON] [--no-window]
//   talvex-devhost serve --stdio [--no-window]
//   talvex-devhost serve --http PORT [--assets DIR] [--no-window]   (DIR: another interface build)
//   talvex-devhost parse-url INPUT [BASE]
//
// --platform macos|linux (before the subcommand; else $TALVEX_DEVHOST_PLATFORM; else the build's
// own) chooses the platform profile: the folders, the release's platform key and the crash report
// defaults of that platform.
//
// --free-space-file FILE (with invoke and serve): while FILE holds a number, update runs take it
// as the free bytes of the installation's file system, so a journey can meet a nearly full disk;
// without the file they ask the file system.
// --release-check-ms N: release notices are checked every N ms (± 20 %) instead of every 30 min,
// so that a journey sees a release published while the interface is open.
// --folder-answer-file FILE: the folder chooser answers with the path FILE holds (null while
// there is no FILE); each request is printed ("choose-folder TITLE").
// Desktop notifications are printed ("notify TITLE").
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/app.hpp"
#include "commands/dispatcher.hpp"
#include "commands/install_commands.hpp"
#include "commands/release_watch.hpp"
#include "core/crypto.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/platform_profile.hpp"
#include "core/text.hpp"
#include "platform/assets.hpp"
#include "talvex/build_settings.hpp"
#include "tools/devhost/devhost_shell.hpp"
#include "tools/devhost/http_bridge.hpp"
#if __has_include("tools/devhost/parse_url_command.hpp")
#include "tools/devhost/parse_url_command.hpp"
// main() compiles its parse-url branch only when this is defined; without the header that mode
// ends at usage().
#define TALVEX_DEVHOST_PARSE_URL 1
#endif

// The interface embedded at build time (the same table the launcher window serves).
const platform::AssetTable& talvex_interface_assets();

namespace {

using commands::CommandResult;
using core::Json;

// Exit status for a malformed command line, ARGS_JSON included; failures after that point exit
// with 1.
constexpr int kExitUsage = 2;

int usage() {
  std::fputs(
      "usage: talvex-devhost [--platform macos|linux] invoke COMMAND [ARGS_JSON] [--no-window] [--free-space-file FILE]\n"
      "       talvex-devhost [--platform macos|linux] serve --stdio [--no-window] [--free-space-file FILE]\n"
      "       talvex-devhost [--platform macos|linux] serve --http PORT [--assets DIR] [--no-window] [--free-space-file FILE]\n"
      "       (invoke and serve also take --release-check-ms N and --folder-answer-file FILE)\n"
      "       talvex-devhost parse-url INPUT [BASE]\n",
      stderr);
  return kExitUsage;
}

// Thread-safe line printer: every record is one line, flushed at once.
class LinePrinter {
 public:
  // The lock spans all three calls, so records from different threads cannot mix within a line.
  // The flush matters when stdout is a pipe, where a reader would otherwise wait for a full
  // buffer.
  void line(const std::string& text) {
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

// Set by --folder-answer-file; empty: the chooser is always cancelled.
std::string g_folder_answer_file;

// The platform commands a window would answer, as far as a headless host can.
std::optional<CommandResult> platform_command(const std::string& cmd, const Json& args, devhost::DevhostShell& shell,
                                              commands::AppContext& app) {
  if (cmd.rfind("platform.", 0) != 0) return std::nullopt;
  auto text_arg = [&](const char* key) {
    return args.is_object() && args.contains(key) && args[key].is_string() ? args[key].get<std::string>() : std::string();
  };
  if (cmd == "platform.app_version") return CommandResult(Json(std::string(talvex::settings::kLauncherVersion)));
  if (cmd == "platform.window_set_title") {
    if (auto window = shell.main_window()) window->set_title(text_arg("title"));
    return CommandResult(Json(nullptr));
  }
  if (cmd == "platform.window_close") {
    // As the window's own close: held (with close_requested) while an update runs.
    if (commands::hold_close_for_update(app)) return CommandResult(Json(nullptr));
    if (auto window = shell.main_window()) window->close();
    return CommandResult(Json(nullptr));
  }
  if (cmd == "platform.choose_folder") {
    shell.record({"choose-folder " + text_arg("title"), Json{{"chooseFolder", text_arg("title")}}});
    if (g_folder_answer_file.empty()) return CommandResult(Json(nullptr));
    auto answer = core::read_file(g_folder_answer_file, 4096);
    if (!answer || core::is_blank(*answer)) return CommandResult(Json(nullptr));
    return CommandResult(Json(core::trim_copy(*answer)));
  }
  if (cmd == "platform.notify") {
    shell.record({"notify " + text_arg("title"), Json{{"notify", text_arg("title")}}});
    return CommandResult(Json(nullptr));
  }
  if (cmd == "platform.open_url") {
    auto opened = shell.open_url(text_arg("url"));
    if (!opened) return CommandResult(core::fail(opened.error()));
    return CommandResult(Json(nullptr));
  }
  return CommandResult(core::fail(cmd + " is not available in the devhost"));
}

// Set by --free-space-file; empty: update runs ask the file system.
std::string g_free_space_file;
// Set by --release-check-ms; none: the launcher's own interval.
std::optional<std::chrono::milliseconds> g_release_check_interval;

// The free-space probe --free-space-file stands in: the number in the file while there is one.
core::Result<std::uint64_t, std::string> free_space_from_file(const std::string& file, const std::filesystem::path& folder) {
  // A missing, oversized, unreadable or non-numeric file falls through to statvfs. A file holding
  // "1048576" and a newline is trimmed and gives 1048576 bytes.
  constexpr std::uint64_t kMaxFileBytes = 64;
  const auto meta = core::metadata(file);
  if (meta && meta->is_file && meta->size <= kMaxFileBytes) {
    if (auto text = core::read_file(file)) {
      if (auto bytes = core::parse_whole_number<std::uint64_t>(core::trim(*text))) return *bytes;
    }
  }
  return patcher::statvfs_free_bytes(folder);
}

struct Host {
  explicit Host(bool has_window, devhost::RecordSink sink)
      : runtime(0, 64), shell(has_window, std::move(sink)) {}

  bool init(std::string& error) {
    auto client = http::Client::create(commands::shared_http_client_options());
    if (!client) {
      error = "Failed to initialize launcher HTTP client: " + client.error();
      return false;
    }
    app.emplace(runtime, shell, std::move(client).value());
    if (!g_free_space_file.empty()) {
      app->update_free_space = [file = g_free_space_file](const std::filesystem::path& folder) {
        return free_space_from_file(file, folder);
      };
    }
    if (g_release_check_interval) app->release_watch = std::make_shared<commands::ReleaseWatch>(*g_release_check_interval);
    app->notify = [this](const std::string& title, const std::string& body) -> core::Status {
      Json record{{"notify", title}};
      if (!body.empty()) record["body"] = body;
      shell.record({"notify " + title + (body.empty() ? "" : " " + body), record});
      return {};
    };
    dispatcher.emplace(runtime);
    commands::register_all(*dispatcher, *app);
    return true;
  }

  void invoke(const std::string& cmd, const Json& args, commands::Reply reply) {
    if (auto answer = platform_command(cmd, args, shell, *app)) {
      reply(std::move(*answer));
      return;
    }
    dispatcher->dispatch(cmd, args, std::move(reply));
  }

  // Waits until no command and no background task (a client watcher, say) is running.
  void wait_idle() {
    while (dispatcher->running() > 0 || app->background.running() > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  runtime::Runtime runtime;
  devhost::DevhostShell shell;
  std::optional<commands::AppContext> app;
  std::optional<commands::Dispatcher> dispatcher;
};

// Runs one command and prints its outcome as the last step: exit 0 for ok, 1 for an error, 2 for
// unreadable ARGS_JSON. Shell records go to the same printer while the command runs.
int run_invoke(const std::string& cmd, const std::string& args_text, bool has_window) {
  LinePrinter out;
  Host host(has_window, [&out](const devhost::ShellRecord& r) { out.line(r.text); });
  std::string error;
  if (!host.init(error)) {
    std::fprintf(stderr, "talvex-devhost: %s\n", error.c_str());
    return 1;
  }
  Json args = Json::object();
  if (!args_text.empty()) {
    auto parsed = core::parse_json_strict(args_text);
    if (!parsed) {
      std::fprintf(stderr, "talvex-devhost: ARGS_JSON: %s\n", parsed.error().c_str());
      return kExitUsage;
    }
    args = std::move(parsed).value();
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<CommandResult> result;
  // Notifying under the lock keeps the waiting thread from returning, and so from destroying cv,
  // until the notification is done.
  host.invoke(cmd, args, [&](CommandResult r) {
    std::lock_guard lock(mutex);
    result.emplace(std::move(r));
    cv.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    // The predicate covers a reply that came before the wait: platform.app_version fills result
    // inside host.invoke, so this returns at once.
    cv.wait(lock, [&] { return result.has_value(); });
  }
  // Background tasks may still emit records after the reply; waiting here puts those lines before
  // the final ok or error line.
  host.wait_idle();
  if (result->ok()) {
    out.line("ok " + core::to_json_compact(result->value()));
    return 0;
  }
  out.line("error " + core::to_json_compact(Json(result->error())));
  return 1;
}

// Answers JSON requests read line by line until end of input. The loop does not wait for a reply
// before reading on, so answers can come out of order and the caller pairs them by id.
int run_stdio(bool has_window) {
  LinePrinter out;
  Host host(has_window, [&out](const devhost::ShellRecord& r) { out.line(core::to_json_compact(r.json)); });
  std::string error;
  if (!host.init(error)) {
    std::fprintf(stderr, "talvex-devhost: %s\n", error.c_str());
    return 1;
  }
  std::atomic<std::size_t> pending{0};
  std::string line;
  while (std::getline(std::cin, line)) {
    if (core::is_blank(line)) continue;
    auto parsed = core::parse_json(line);
    // The checks run left to right, each guarding the next. A rejected line is answered with a
    // null id, even if it carried one, and reading continues.
    if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
      out.line(core::to_json_compact(Json{{"id", nullptr}, {"error", "bad request line"}}));
      continue;
    }
    const Json id = parsed->contains("id") ? (*parsed)["id"] : Json(nullptr);
    const Json args = parsed->contains("args") ? (*parsed)["args"] : Json::object();
    // Counted before the call because the reply can run inside it; counting afterwards would
    // briefly wrap the unsigned counter below zero.
    pending.fetch_add(1);
    // id is copied since it lives for one loop pass only; out and pending outlast the loop.
    host.invoke((*parsed)["cmd"].get<std::string>(), args, [&out, &pending, id](CommandResult r) {
      Json answer{{"id", id}};
      if (r.ok()) {
        answer["ok"] = r.value();
      } else {
        answer["error"] = r.error();
      }
      out.line(core::to_json_compact(answer));
      // Lowered only after the line is written, so pending at zero means that every accepted
      // request has its answer printed.
      pending.fetch_sub(1);
    });
  }
  while (pending.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  host.wait_idle();
  return 0;
}

// Set by the signal handlers and polled by run_http, which keeps the shutdown work out of the
// handlers.
std::atomic<bool> g_stop{false};

devhost::AssetLookup embedded_assets() {
  return [](const std::string& path) -> std::optional<devhost::StaticFile> {
    const platform::Asset* asset = talvex_interface_assets().find(path);
    if (asset == nullptr) return std::nullopt;
    return devhost::StaticFile{std::string(asset->mime), std::string(asset->bytes())};
  };
}

int run_http(const std::string& port_text, const std::string& assets, bool has_window) {
  LinePrinter out;
  // The host's sink is needed before the bridge exists, so it reaches the bridge through this
  // pointer. While it is null, events are only printed.
  devhost::HttpBridge* bridge_ptr = nullptr;
  std::mutex bridge_mutex;
  Host host(has_window, [&](const devhost::ShellRecord& r) {
    if (r.is_event) {
      std::lock_guard lock(bridge_mutex);
      if (bridge_ptr != nullptr) bridge_ptr->broadcast(r.event_name, r.payload);
    }
    out.line(r.text);
  });
  std::string error;
  if (!host.init(error)) {
    std::fprintf(stderr, "talvex-devhost: %s\n", error.c_str());
    return 1;
  }
  char* end = nullptr;
  const unsigned long port = std::strtoul(port_text.c_str(), &end, 10);
  // Rejects empty text, trailing characters as in "80x", and 65536 or more; 0 passes and lets the
  // system choose a port.
  if (end == port_text.c_str() || *end != '\0' || port > 65535) return usage();
  auto token_bytes = core::random_bytes(24);
  if (!token_bytes) {
    std::fprintf(stderr, "talvex-devhost: %s\n", token_bytes.error().c_str());
    return 1;
  }
  // 24 bytes encode to exactly 32 base64url characters, which fit in the query string without
  // escaping.
  const std::string token = core::base64url_encode(*token_bytes);
  devhost::HttpBridge bridge(assets.empty() ? embedded_assets() : devhost::folder_assets(assets), token, [&host](const std::string& cmd, const Json& args, auto reply) {
    host.invoke(cmd, args, std::move(reply));
  });
  auto bound = bridge.start(static_cast<std::uint16_t>(port));
  if (!bound) {
    std::fprintf(stderr, "talvex-devhost: cannot listen on 127.0.0.1:%lu: %s\n", port, bound.error().c_str());
    return 1;
  }
  {
    std::lock_guard lock(bridge_mutex);
    bridge_ptr = &bridge;
  }
  // Printed once the bridge is listening, with the bound port, so a reader learns the real number
  // even when it asked for 0.
  out.line("serving http://127.0.0.1:" + std::to_string(*bound) + "/?token=" + token);
  std::signal(SIGINT, [](int) { g_stop = true; });
  std::signal(SIGTERM, [](int) { g_stop = true; });
  while (!g_stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    // The sink broadcasts under this same lock, so clearing the pointer waits for a broadcast in
    // progress and later events cannot reach the stopped bridge.
    std::lock_guard lock(bridge_mutex);
    bridge_ptr = nullptr;
  }
  bridge.stop();
  return 0;
}

// Takes a leading "--platform NAME" off the arguments; without it the environment may name one.
// False for a name that is no platform.
bool select_platform(std::vector<std::string>& args) {
  std::string name;
  if (args.size() >= 2 && args[0] == "--platform") {
    name = args[1];
    args.erase(args.begin(), args.begin() + 2);
  } else if (const char* env = std::getenv("TALVEX_DEVHOST_PLATFORM"); env != nullptr && *env != '\0') {
    name = env;
  } else {
    return true;
  }
  const auto platform = core::parse_platform(name);
  if (!platform) {
    std::fprintf(stderr, "talvex-devhost: unknown platform \"%s\" (macos or linux)\n", name.c_str());
    return false;
  }
  core::select_platform(*platform);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!select_platform(args)) return usage();
  bool has_window = true;
  std::string assets;  // empty: the embedded interface
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--no-window") {
      has_window = false;
    } else if (args[i] == "--assets" && i + 1 < args.size()) {
      assets = args[++i];
    } else if (args[i] == "--free-space-file" && i + 1 < args.size()) {
      g_free_space_file = args[++i];
    } else if (args[i] == "--folder-answer-file" && i + 1 < args.size()) {
      g_folder_answer_file = args[++i];
    } else if (args[i] == "--release-check-ms" && i + 1 < args.size()) {
      const auto ms = core::parse_whole_number<std::uint64_t>(args[++i]);
      if (!ms || *ms == 0) return usage();
      g_release_check_interval = std::chrono::milliseconds(*ms);
    } else {
      positional.push_back(args[i]);
    }
  }
  if (positional.empty()) return usage();
  const std::string& mode = positional[0];
  if (mode == "invoke" && (positional.size() == 2 || positional.size() == 3)) {
    return run_invoke(positional[1], positional.size() == 3 ? positional[2] : std::string(), has_window);
  }
  if (mode == "serve" && positional.size() == 2 && positional[1] == "--stdio") return run_stdio(has_window);
  if (mode == "serve" && positional.size() == 3 && positional[1] == "--http") {
    return run_http(positional[2], assets, has_window);
  }
#ifdef TALVEX_DEVHOST_PARSE_URL
  if (mode == "parse-url" && args[0] == mode) {
    const int first = argc - static_cast<int>(args.size()) + 1;  // the argument after "parse-url"
    return devhost::run_parse_url(argc - first, argv + first);
  }
#endif
  return usage();
}
