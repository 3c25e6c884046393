#include "platform/web_sandbox.hpp"

#include <unistd.h>

#include "core/process.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace platform {
namespace {

constexpr std::size_t kMaxMessageBytes = 1024;

core::Status require_program(const std::filesystem::path& program, std::string_view package) {
  if (::access(program.c_str(), X_OK) == 0) return {};
  return core::fail(program.string() + " is missing (package " + std::string(package) + ")");
}

}  // namespace

core::Status check_web_sandbox(const SandboxPrograms& programs, std::chrono::milliseconds timeout) {
  if (auto found = require_program(programs.bubblewrap, "bubblewrap"); !found) return found;
  if (auto found = require_program(programs.dbus_proxy, "xdg-dbus-proxy"); !found) return found;
  // The namespaces the web process is started in; a normal user needs a user namespace for them.
  core::SpawnOptions options;
  options.program = programs.bubblewrap;
  options.args = {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--unshare-pid", "--unshare-ipc",
                  "--unshare-uts", "--unshare-user-try", "--die-with-parent", "--", "/bin/true"};
  const std::string failure = programs.bubblewrap.string() + " cannot start a sandbox: ";
  auto run = core::run_for_output(options, timeout, kMaxMessageBytes, true);
  if (!run) return core::fail(failure + run.error());
  if (run->status.code == 0) return {};
  std::string said = core::utf8_lossy(core::trim(run->output));
  if (!said.empty()) return core::fail(failure + said);
  if (run->status.signal) return core::fail(failure + "it ended with signal " + std::to_string(*run->status.signal));
  return core::fail(failure + "it exited with status " + std::to_string(run->status.code.value_or(-1)));
}

}  // namespace platform
