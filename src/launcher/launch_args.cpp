#include "launcher/launch_args.hpp"

#include "core/json.hpp"
#include "core/platform_profile.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace launcher {
namespace {

void add_flag(std::vector<std::string>& args, std::string_view flag) {
  if (!has_flag(args, flag)) args.emplace_back(flag);
}

// Flag and value become two separate arguments. If the flag is already present in either form, the
// value is dropped with it, so no stray value is left behind.
void add_flag_with_value(std::vector<std::string>& args, std::string_view flag, std::string value) {
  if (has_flag(args, flag)) return;
  args.emplace_back(flag);
  args.push_back(std::move(value));
}

}  // namespace

std::string ClientLaunchError::message() const {
  switch (kind) {
    case Kind::ExecutableNotFound: return "Client executable not found at: " + detail;
    case Kind::SpawnFailed: return "Failed to spawn client process: " + detail;
    case Kind::Process: return "Process execution error: " + detail;
  }
  // Reached when `kind` holds a value outside the enumerators.
  return detail;
}

fs::path effective_install_dir(const ClientLaunchConfig& config) {
  if (!config.install_dir.empty()) return config.install_dir;
  return core::install_dir_for_channel_in(core::default_install_base(), config.channel);
}

bool has_flag(const std::vector<std::string>& args, std::string_view flag) {
  for (const std::string& arg : args) {
    if (arg == flag) return true;
    // "--channel=beta" counts as "--channel", while "--channels" does not. The size test comes
    // first so that the index stays inside the argument.
    if (arg.size() > flag.size() && arg.starts_with(flag) && arg[flag.size()] == '=') return true;
  }
  return false;
}

std::vector<std::string> build_client_launch_args(const ClientLaunchConfig& config, const fs::path& crash_out_path) {
  std::vector<std::string> args = config.extra_args;
  add_flag_with_value(args, "--user-dir", core::utf8_lossy(config.user_dir.string()));
  add_flag_with_value(args, "--crash-out", core::utf8_lossy(crash_out_path.string()));
  // A blank channel counts as none, so the client never receives an empty value from here.
  if (config.channel && !core::is_blank(*config.channel)) {
    add_flag_with_value(args, "--channel", core::trim_copy(*config.channel));
  }
  if (config.launched_by_launcher) add_flag(args, "--launched-by-launcher");
  if (config.safe_mode) add_flag(args, "--safe-mode");
  if (config.auth_handoff_payload) add_flag(args, "--auth-handoff-stdin");
  return args;
}

core::Result<std::string, ClientLaunchError> build_auth_handoff_stdin_payload(std::string_view handoff_code) {
  const std::string_view code = core::trim(handoff_code);
  if (code.empty()) return core::fail(ClientLaunchError::process("Handoff code must not be empty"));
  core::Json payload = core::Json::object();
  payload["handoff_code"] = std::string(code);
  return core::to_json_compact(payload);
}

}  // namespace launcher
