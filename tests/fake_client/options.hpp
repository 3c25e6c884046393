// Command line of the demo client: the flags the launcher passes, in "--flag value" or
// "--flag=value" form. Unknown arguments are kept so the log shows them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace fake_client {

struct Options {
  bool version_only = false;  // "--version" as the only argument
  std::optional<std::string> api;
  std::optional<std::string> user_dir;
  std::optional<std::string> crash_out;
  std::optional<std::string> channel;
  bool launched_by_launcher = false;
  bool safe_mode = false;
  bool auth_handoff_stdin = false;
  std::vector<std::string> all;    // every argument, in order
  std::vector<std::string> other;  // arguments not understood
};

Options parse_options(const std::vector<std::string>& args);

}  // namespace fake_client
