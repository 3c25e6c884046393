/*
 * Parses the command line with two tables that pair a flag's name with a pointer to the Options
 * member it sets, so a new flag needs a member and a row but no new parsing code.
 */
#include "options.hpp"

#include <array>
#include <string_view>

namespace fake_client {
namespace {

struct ValueFlag {
  std::string_view name;
  std::optional<std::string> Options::*field;
};

constexpr std::array kValueFlags{
    ValueFlag{"--api", &Options::api},
    ValueFlag{"--user-dir", &Options::user_dir},
    ValueFlag{"--crash-out", &Options::crash_out},
    ValueFlag{"--channel", &Options::channel},
};

struct SwitchFlag {
  std::string_view name;
  bool Options::*field;
};

constexpr std::array kSwitchFlags{
    SwitchFlag{"--launched-by-launcher", &Options::launched_by_launcher},
    SwitchFlag{"--safe-mode", &Options::safe_mode},
    SwitchFlag{"--auth-handoff-stdin", &Options::auth_handoff_stdin},
};

}  // namespace

Options parse_options(const std::vector<std::string>& args) {
  Options options;
  options.all = args;
  options.version_only = args.size() == 1 && args[0] == "--version";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    bool understood = false;
    for (const auto& flag : kValueFlags) {
      // Takes the next argument whatever it looks like, and skips it in the outer loop. As the
      // last argument the flag has no value and ends up in other.
      if (arg == flag.name && i + 1 < args.size()) {
        options.*flag.field = args[++i];
        // The '=' test keeps longer names apart: "--channels=x" has 's' at index 9, so it does not
        // match "--channel". An empty value, as in "--api=", is stored as an empty string.
        understood = true;
      } else if (arg.size() > flag.name.size() && arg.starts_with(flag.name) &&
                 arg[flag.name.size()] == '=') {
        options.*flag.field = arg.substr(flag.name.size() + 1);
        understood = true;
      }
      if (understood) break;
    }
    for (const auto& flag : kSwitchFlags) {
      if (!understood && arg == flag.name) {
        options.*flag.field = true;
        understood = true;
      }
    }
    if (!understood && arg != "--version") options.other.push_back(arg);
  }
  return options;
}

}  // namespace fake_client
