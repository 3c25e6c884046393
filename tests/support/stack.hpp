// Test-side access to the local service stack (dev/stack): start it in a fresh folder, read its
// stack.json, drive its control endpoints and the login driver, stop it again.
//
//   std::string error;
//   auto stack = talvex::testing::LocalStack::start(error);
//   ASSERT_TRUE(stack) << error;
//   std::string cdn = stack->url("cdn");
//
// Or one stack per test process: `talvex::testing::shared_stack()`.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace talvex::testing {

struct CommandResult {
  int status = -1;     // exit status, or 128 + signal number; -1 when it could not start
  std::string output;  // standard output (standard error goes to the test's own)
};

// Runs a program found on PATH with the given arguments and waits for it.
CommandResult run_command(const std::vector<std::string>& argv, const std::string& stdin_text = {});

// The repository and build folders this test binary was configured with; the environment
// variables TALVEX_SOURCE_DIR and TALVEX_BUILD_DIR override them.
std::filesystem::path source_dir();
std::filesystem::path build_dir();

class LocalStack {
 public:
  // Runs `dev/stack up --dir <fresh temporary folder> --build-dir <build_dir()> --owner-pid
  // <this process> EXTRA...`; the stack stops by itself if this process dies without stop().
  // On failure returns null and puts dev/stack's message into `error`.
  static std::unique_ptr<LocalStack> start(std::string& error,
                                           const std::vector<std::string>& extra_args = {});
  ~LocalStack();
  LocalStack(const LocalStack&) = delete;
  LocalStack& operator=(const LocalStack&) = delete;

  // `dev/stack down`; true when every process is gone. Called by the destructor too.
  bool stop();

  const nlohmann::json& info() const { return info_; }
  const std::filesystem::path& dir() const { return dir_; }
  // A string member of stack.json, e.g. url("cdn"), url("apiLive"), url("feedPublicKey").
  std::string url(std::string_view key) const;

  // GET or POST {control[service]}/{path} with curl; returns the parsed JSON answer (null when
  // the request failed). control("api", "mode", {{"realm", "live"}, {"mode", "closed"}}).
  nlohmann::json control(std::string_view service, std::string_view path,
                         const nlohmann::json& body = nullptr) const;

  // `dev/stack cdn stop` (the CDN alone ends, as if the network were cut) or `cdn start` (it
  // serves again on the same ports); true when it did.
  bool set_cdn_running(bool running) const;

  // Runs the login driver (dev/idp/login.mjs) for an authorization URL; returns its JSON
  // report ({"ok":..., "redirect":..., "params":..., "status":..., "body":...}).
  nlohmann::json sign_in(const std::string& authorization_url, const std::string& account,
                         bool follow_redirect = true) const;

 private:
  LocalStack(std::filesystem::path dir, nlohmann::json info);
  std::filesystem::path dir_;
  nlohmann::json info_;
  bool running_ = true;
};

// The stack's certificate fault servers (stack.json "tlsFaults") and the words in which the
// HTTP client names each one's problem.
struct TlsFault {
  std::string name;     // "untrusted", "wrongHost", "expired", "tls10"
  std::string problem;
};
const std::vector<TlsFault>& tls_faults();

// One stack shared by every test of the process, started on first use and stopped at exit.
// Aborts the process with dev/stack's message when it cannot start.
LocalStack& shared_stack();

}  // namespace talvex::testing
