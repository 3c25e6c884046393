#include "platform/opener.hpp"

#include <thread>

#include "core/process.hpp"

namespace platform {

core::Status open_with_system(const std::string& target) {
  auto program = core::find_on_path("xdg-open");
  if (!program) return core::fail(std::string("xdg-open was not found on PATH"));
  core::SpawnOptions options;
  options.program = *program;
  options.args = {target};
  auto child = core::spawn_process(options);
  if (!child) return core::fail("cannot run xdg-open: " + child.error());
  std::thread([pid = child->pid()] { (void)core::wait_process(pid); }).detach();
  return {};
}

}  // namespace platform
