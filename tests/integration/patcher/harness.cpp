#include "harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>

#include "commands/content_proxy.hpp"
#include "commands/patch_commands.hpp"
#include "commands/install_commands.hpp"
#include "commands/release_watch.hpp"
#include "core/crypto.hpp"
#include "core/platform_profile.hpp"

namespace patcher_it {
namespace {

// Turns each window request into one line of text in the shell's list. It keeps a plain reference,
// so a window handed out must not be used after its shell is gone.
class RecordingWindow final : public core::MainWindow {
 public:
  explicit RecordingWindow(RecordingShell& shell) : shell_(shell) {}
  void hide() override { shell_.record_window("hide"); }
  void show() override { shell_.record_window("show"); }
  void unminimize() override { shell_.record_window("unminimize"); }
  void focus() override { shell_.record_window("focus"); }
  void close() override { shell_.record_window("close"); }
  void set_title(const std::string& title) override { shell_.record_window("title " + title); }
  void set_progress(const core::ProgressBarState& state) override {
    std::string op = "progress " + std::string(core::to_string(state.status));
    // The number is added only when the state has one: "progress normal 42" with it, "progress
    // normal" without.
    if (state.progress) op += " " + std::to_string(*state.progress);
    shell_.record_window(op);
  }
  void request_attention(core::AttentionKind kind) override {
    shell_.record_window("attention " + std::string(core::to_string(kind)));
  }

 private:
  RecordingShell& shell_;
};

// Must be called after the command has completed, because it takes whatever the shell holds at
// that moment. Records and times are filled in step, so the same index refers to the same event in
// both.
UpdateRun finish(core::Result<core::Json, std::string> result, RecordingShell& shell) {
  UpdateRun run;
  run.ok = result.ok();
  if (result) {
    // core::Json and the tests' json type are bridged through their text form.
    run.value = json::parse(result->dump());
  } else {
    run.error = result.error();
  }
  for (auto& progress : shell.take_progress()) {
    run.records.push_back(std::move(progress.record));
    run.times.push_back(progress.at);
  }
  run.window_ops = shell.take_window_ops();
  return run;
}

}  // namespace

void RecordingShell::emit(std::string_view event, const core::Json& payload) {
  if (event != "patch_progress") return;
  // The time is taken under the lock, so times rise in the same order as the records and a gap is
  // never negative.
  std::lock_guard lock(mutex_);
  // Parsed back from the compact text the bridge would send, so tests see the wire form.
  progress_.push_back({json::parse(payload.dump()), Clock::now()});
}

std::vector<json> RecordingShell::peek_progress() {
  std::lock_guard lock(mutex_);
  std::vector<json> records;
  for (const auto& progress : progress_) records.push_back(progress.record);
  return records;
}

std::shared_ptr<core::MainWindow> RecordingShell::main_window() {
  std::lock_guard lock(mutex_);
  // Created on first use and then reused. The window's methods lock the same mutex through
  // record_window, so they must not be called while it is held.
  if (!window_) window_ = std::make_shared<RecordingWindow>(*this);
  return window_;
}

core::Status RecordingShell::open_url(const std::string&) { return {}; }
core::Status RecordingShell::open_path(const std::string&) { return {}; }

void RecordingShell::record_window(std::string op) {
  std::lock_guard lock(mutex_);
  window_ops_.push_back(std::move(op));
}

std::vector<RecordingShell::Progress> RecordingShell::take_progress() {
  std::lock_guard lock(mutex_);
  return std::exchange(progress_, {});
}

std::vector<std::string> RecordingShell::take_window_ops() {
  std::lock_guard lock(mutex_);
  return std::exchange(window_ops_, {});
}

std::vector<json> UpdateRun::with_phase(const std::string& phase_key) const {
  std::vector<json> out;
  for (const auto& r : records) {
    // Records without a phase key count as "". The status is looked at only for "error":
    // with_phase("error") also finds a record whose phase key is something else but whose status
    // is "error".
    if (r.value("phase_key", "") == phase_key || (phase_key == "error" && r["status"] == "error")) out.push_back(r);
  }
  return out;
}

std::chrono::milliseconds UpdateRun::gap_before(std::size_t index) const {
  // The first record has no predecessor, so it gives 0, as does an index past the end. Index 2
  // gives times[2] - times[1], cut down to whole milliseconds.
  if (index == 0 || index >= times.size()) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(times[index] - times[index - 1]);
}

std::vector<std::string> UpdateRun::phase_keys() const {
  std::vector<std::string> out;
  // A record without a phase key appears as its status in angle brackets, such as "<error>". The
  // fallback is built for every record, so each needs a string status.
  for (const auto& r : records) out.push_back(r.value("phase_key", "<" + r["status"].get<std::string>() + ">"));
  return out;
}

// The runs look up the release under the macOS platform key, as the manifests' contract names it.
Launcher::Launcher() : runtime_(4, 64) {
  core::select_platform(core::Platform::MacOS);
  auto client = http::Client::create(commands::shared_http_client_options());
  if (!client) throw std::runtime_error(client.error());
  app_ = std::make_unique<commands::AppContext>(runtime_, shell_, std::move(*client));
  dispatcher_ = std::make_unique<commands::Dispatcher>(runtime_);
  // Runs end at their first network failure, as the tests of other behaviour expect; the tests of
  // waiting out a dropped network set their own policy.
  app_->update_network_retry.give_up_after = std::chrono::milliseconds(0);
  commands::register_patch_commands(*dispatcher_, *app_);
  // Content requests share the client: the transport tests make them too.
  commands::content_proxy::register_content_proxy_commands(*dispatcher_, *app_);
  commands::register_install_commands(*dispatcher_, *app_);
  commands::register_release_watch_commands(*dispatcher_, *app_);
  app_->notify = [this](const std::string& title, const std::string&) -> core::Status {
    std::lock_guard lock(notified_mutex_);
    notified_.push_back(title);
    return {};
  };
}

std::vector<std::string> Launcher::notifications() {
  std::lock_guard lock(notified_mutex_);
  return notified_;
}

commands::CommandResult Launcher::call(const std::string& command, const json& args) {
  std::promise<commands::CommandResult> answer;
  auto answered = answer.get_future();
  dispatcher_->dispatch(command, core::Json::parse(args.dump()),
                        [&answer](commands::CommandResult result) { answer.set_value(std::move(result)); });
  return answered.get();
}

json Launcher::answer(const std::string& command, const json& args) {
  auto result = call(command, args);
  return result ? json::parse(result->dump()) : json{{"error", result.error()}};
}

std::vector<json> Launcher::records_so_far() { return shell_.peek_progress(); }

UpdateRun Launcher::dispatch(const std::string& command, const json& args) { return finish(call(command, args), shell_); }

UpdateRun Launcher::start_game_update(const std::string& manifest_url, const fs::path& install_dir, bool repair) {
  // Calls the command's function directly, without the dispatcher. block_on is evaluated before
  // finish() starts draining the shell.
  return finish(runtime_.block_on(commands::start_game_update(*app_, manifest_url, install_dir.string(), repair)),
                shell_);
}

UpdateRun Launcher::check_game_update_needed(const std::string& manifest_url, const fs::path& install_dir) {
  return finish(runtime_.block_on(commands::check_game_update_needed_with_client(*app_, manifest_url,
                                                                                 install_dir.string())),
                shell_);
}

std::unique_ptr<FaultServer> FaultServer::start(const fs::path& root, std::string& error) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error = "pipe failed";
    return nullptr;
  }
  core::SpawnOptions options;
  options.program = "python3";
  options.search_path = true;
  options.args = {TALVEX_FAULT_SERVER, "--root", root.string()};
  options.stdin_pipe = true;  // the server ends when this pipe closes
  // The server prints its port into this pipe. The parent's write end is closed after the spawn,
  // so reading reaches end of file if the child dies early instead of blocking.
  options.stdout_fd = fds[1];
  options.stderr_fd = STDERR_FILENO;
  auto child = core::spawn_process(options);
  ::close(fds[1]);
  if (!child) {
    ::close(fds[0]);
    error = child.error();
    return nullptr;
  }
  FILE* out = ::fdopen(fds[0], "r");
  int port = 0;
  // Blocks until the server reports its port, so callers get a server that is already listening;
  // "listening 40123" sets port to 40123.
  const bool read = out != nullptr && std::fscanf(out, "listening %d", &port) == 1;
  if (out != nullptr) std::fclose(out);
  // Built before the result is checked, so that on failure the destructor ends and reaps the
  // child.
  std::unique_ptr<FaultServer> server(new FaultServer(std::move(*child), port));
  if (!read) {
    error = "the fault server did not print its port";
    return nullptr;
  }
  return server;
}

FaultServer::~FaultServer() {
  (void)core::kill_process(child_.pid(), SIGTERM);
  (void)core::wait_process(child_.pid());
}

std::string FaultServer::url(const std::string& fault, const std::string& relative_path) const {
  return base() + "/" + fault + "/" + relative_path;
}

std::string FaultServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

json FaultServer::counts() const {
  auto result = talvex::testing::run_command({"curl", "-s", "http://127.0.0.1:" + std::to_string(port_) + "/_counts"});
  return json::parse(result.output, nullptr, false);
}

json read_json(const fs::path& path) { return json::parse(read_file(path)); }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  // The stream closes at the end of the statement, so the content can be read back as soon as the
  // function returns.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::string sha256_of_file(const fs::path& path) { return core::sha256_file_hex(path).value_or(""); }

// Starts `talvex-devhost invoke start_game_update ARGS` with its output in `out`.
core::Child start_devhost(const json& args, const fs::path& out) {
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  core::SpawnOptions options;
  options.program = TALVEX_DEVHOST;
  options.args = {"--platform", "macos", "invoke", "start_game_update", args.dump()};
  options.stdout_fd = fd;
  options.stderr_fd = STDERR_FILENO;
  auto child = core::spawn_process(options);
  ::close(fd);
  if (!child) throw std::runtime_error(child.error());
  return std::move(*child);
}

namespace {

// The test process's scratch area, removed with everything in it when the process exits, whether
// its tests passed or not.
class ScratchArea {
 public:
  ScratchArea() {
    std::string pattern = (fs::temp_directory_path() / "talvex-patcher-it-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchArea() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchArea(const ScratchArea&) = delete;
  ScratchArea& operator=(const ScratchArea&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

fs::path fresh_dir(const std::string& name) {
  static const ScratchArea base;
  const fs::path dir = base.path() / name;
  fs::remove_all(dir);
  return dir;
}

std::vector<std::string> temp_files(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // The suffix has 13 characters, so a name must have something before it: "a.tmp.download"
    // counts, ".tmp.download" alone does not.
    if (name.size() > 13 && name.ends_with(".tmp.download")) out.push_back(fs::relative(entry.path(), dir).string());
  }
  return out;
}

json stack_manifest(const talvex::testing::LocalStack& stack, const std::string& channel) {
  return read_json(stack.info()["releases"][channel]["manifest"].get<std::string>());
}

std::string publish_manifest(const talvex::testing::LocalStack& stack, const std::string& name, const json& manifest) {
  const fs::path root = stack.info()["releaseRoot"].get<std::string>();
  // The path below the release root matches the path in the returned URL. Publishing under the
  // same name again replaces the manifest.
  write_file(root / "patcher-tests" / name / "manifest.json", manifest.dump(2));
  return stack.url("cdn") + "/patcher-tests/" + name + "/manifest.json";
}

fs::path cdn_file(const talvex::testing::LocalStack& stack, const std::string& url) {
  const std::string base = stack.url("cdn") + "/";
  // A URL under the CDN loses its base, and anything else is taken as already relative. The query
  // is cut off next: "live/a.bin?x=1" becomes "live/a.bin" below the release root.
  const std::string relative = url.rfind(base, 0) == 0 ? url.substr(base.size()) : url;
  return fs::path(stack.info()["releaseRoot"].get<std::string>()) / relative.substr(0, relative.find('?'));
}

}  // namespace patcher_it
