// What a launch is built from, the client's command line and the standard-input payload that
// carries the one-time sign-in code.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace launcher {

namespace fs = std::filesystem;

struct ClientLaunchError {
  enum class Kind { ExecutableNotFound, SpawnFailed, Process };
  Kind kind;
  std::string detail;  // the executable path, the operating system's error or the message

  static ClientLaunchError process(std::string message) { return {Kind::Process, std::move(message)}; }
  // "Client executable not found at: ...", "Failed to spawn client process: ...",
  // "Process execution error: ...".
  std::string message() const;
};

struct ClientLaunchConfig {
  fs::path install_dir;  // empty: the channel's default folder
  fs::path user_dir;
  std::vector<std::string> extra_args;
  std::optional<std::string> channel;  // as the interface gave it
  std::optional<std::string> auth_handoff_payload;
  bool safe_mode = false;
  bool launched_by_launcher = false;
};

// install_dir when set, else the channel's default folder (core::install_dir_for_channel_in).
fs::path effective_install_dir(const ClientLaunchConfig& config);

// An argument equals the flag or starts with the flag and "=".
bool has_flag(const std::vector<std::string>& args, std::string_view flag);

// The extra arguments, then each launcher flag the list does not carry yet: --user-dir,
// --crash-out, --channel, --launched-by-launcher, --safe-mode, --auth-handoff-stdin.
std::vector<std::string> build_client_launch_args(const ClientLaunchConfig& config, const fs::path& crash_out_path);

// {"handoff_code":"<trimmed code>"}, compact, no line break.
core::Result<std::string, ClientLaunchError> build_auth_handoff_stdin_payload(std::string_view handoff_code);

}  // namespace launcher
