#include "launcher/launch_args.hpp"

#include <gtest/gtest.h>

#include "../core/selected_platform.hpp"
#include "../crash_report/env_guard.hpp"

namespace launcher {
namespace {

using crash_report_test::EnvGuard;
using Args = std::vector<std::string>;

TEST(HasFlag, MatchesExactOrWithValue) {
  struct Case {
    Args args;
    const char* flag;
    bool expected;
  };
  for (const Case& c : std::vector<Case>{
           {{"--crash-out", "x"}, "--crash-out", true},
           {{"--crash-out=/p"}, "--crash-out", true},
           {{"--crash-outfile"}, "--crash-out", false},
           {{"--crash-out-x=1"}, "--crash-out", false},
           {{"--Channel=test"}, "--channel", false},
           {{"-channel"}, "--channel", false},
           {{}, "--safe-mode", false},
       }) {
    EXPECT_EQ(has_flag(c.args, c.flag), c.expected) << c.flag << " in " << (c.args.empty() ? "" : c.args[0]);
  }
}

TEST(BuildClientLaunchArgs, AddsLauncherFlagsInOrder) {
  ClientLaunchConfig config;
  config.user_dir = "/home/u/Talvex";
  config.channel = "  test ";
  config.safe_mode = true;
  config.launched_by_launcher = true;
  config.auth_handoff_payload = R"({"handoff_code":"x"})";
  EXPECT_EQ(build_client_launch_args(config, "/home/u/Talvex/crashes/session-1.json"),
            (Args{"--user-dir", "/home/u/Talvex", "--crash-out", "/home/u/Talvex/crashes/session-1.json", "--channel",
                  "test", "--launched-by-launcher", "--safe-mode", "--auth-handoff-stdin"}));

  ClientLaunchConfig plain;
  plain.user_dir = "/u";
  plain.channel = "   ";
  plain.extra_args = {"--api", "https://api.example", "--crash-out=/mine.json", "--crash-outfile"};
  EXPECT_EQ(build_client_launch_args(plain, "/c.json"),
            (Args{"--api", "https://api.example", "--crash-out=/mine.json", "--crash-outfile", "--user-dir", "/u"}));
}

TEST(BuildClientLaunchArgs, ExplicitFlagsWinAndInvalidUtf8IsReplaced) {
  ClientLaunchConfig config;
  config.user_dir = "/u/\xff";
  config.channel = "live";
  config.safe_mode = true;
  config.launched_by_launcher = true;
  config.auth_handoff_payload = "{}";
  config.extra_args = {"--safe-mode", "--channel=test", "--launched-by-launcher", "--auth-handoff-stdin"};
  EXPECT_EQ(build_client_launch_args(config, "/c"),
            (Args{"--safe-mode", "--channel=test", "--launched-by-launcher", "--auth-handoff-stdin", "--user-dir",
                  "/u/\xEF\xBF\xBD", "--crash-out", "/c"}));
}

TEST(HandoffPayload, TrimsAndEscapes) {
  EXPECT_EQ(*build_auth_handoff_stdin_payload("  abc-123 \n"), R"({"handoff_code":"abc-123"})");
  EXPECT_EQ(*build_auth_handoff_stdin_payload("a\"b\\c"), R"({"handoff_code":"a\"b\\c"})");
  auto empty = build_auth_handoff_stdin_payload(" \t ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Process execution error: Handoff code must not be empty");
}

TEST(EffectiveInstallDir, ExplicitFolderOrChannelDefault) {
  core_test::SelectedPlatform macos(core::Platform::MacOS);
  EnvGuard env;
  env.set("HOME", "/home/player");
  ClientLaunchConfig config;
  config.install_dir = " relative/dir ";
  EXPECT_EQ(effective_install_dir(config), fs::path(" relative/dir "));
  config.install_dir.clear();
  EXPECT_EQ(effective_install_dir(config), fs::path("/home/player/Library/Application Support/Talvex/game"));
  config.channel = " TEST ";
  EXPECT_EQ(effective_install_dir(config), fs::path("/home/player/Library/Application Support/Talvex/game-test"));
}

TEST(ClientLaunchErrorText, NamesTheVariant) {
  EXPECT_EQ((ClientLaunchError{ClientLaunchError::Kind::ExecutableNotFound, "/g/client"}.message()),
            "Client executable not found at: /g/client");
  EXPECT_EQ((ClientLaunchError{ClientLaunchError::Kind::SpawnFailed, "Permission denied"}.message()),
            "Failed to spawn client process: Permission denied");
}

}  // namespace
}  // namespace launcher
