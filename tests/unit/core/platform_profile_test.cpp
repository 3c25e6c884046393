#include "core/platform_profile.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "../crash_report/env_guard.hpp"
#include "selected_platform.hpp"
#include "temp_dir.hpp"

namespace core {
namespace {

namespace fs = std::filesystem;
using core_test::SelectedPlatform;
using core_test::TempDir;
using crash_report_test::EnvGuard;

constexpr const char* kXdgVariables[] = {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"};

TEST(PlatformProfile, MacosKeepsItsOwnValuesWhateverXdgSays) {
  SelectedPlatform macos(Platform::MacOS);
  EnvGuard env;
  env.set("HOME", "/Users/a");
  for (const char* name : kXdgVariables) env.set(name, "/xdg/elsewhere");
  const fs::path support = "/Users/a/Library/Application Support";
  EXPECT_EQ(platform_key(), "macos-arm64");
  EXPECT_EQ(crash_platform().os, "macos");
  EXPECT_EQ(crash_platform().arch, "aarch64");
  EXPECT_EQ(opener_program(), "open");
  EXPECT_EQ(default_install_base(), support);
  EXPECT_EQ(user_data_dir(), support / "Talvex");
  EXPECT_EQ(install_dir_for_channel_in(default_install_base(), "live"), support / "Talvex/game");
  EXPECT_EQ(web_view_cache_dir(), support / "Talvex/webview/cache");
  EXPECT_EQ(launcher_log_dir(), support / "Talvex/logs/launcher");
}

TEST(PlatformProfile, LinuxFollowsXdgVariablesAndTheirDefaults) {
  SelectedPlatform linux_profile(Platform::Linux);
  struct Case {
    const char* value;  // of every XDG variable; nullptr: unset
    fs::path data, cache, state;
  };
  const Case cases[] = {
      {nullptr, "/home/p/.local/share", "/home/p/.cache", "/home/p/.local/state"},
      {"", "/home/p/.local/share", "/home/p/.cache", "/home/p/.local/state"},
      {"relative/xdg", "/home/p/.local/share", "/home/p/.cache", "/home/p/.local/state"},  // not absolute: ignored
      {"/srv/x", "/srv/x", "/srv/x", "/srv/x"},
  };
  for (const Case& c : cases) {
    EnvGuard env;
    env.set("HOME", "/home/p");
    for (const char* name : kXdgVariables) env.set(name, c.value ? std::optional<std::string>(c.value) : std::nullopt);
    const std::string label = c.value ? c.value : "<unset>";
    EXPECT_EQ(user_data_dir(), c.data / "talvex") << label;
    EXPECT_EQ(install_dir_for_channel_in(default_install_base(), std::nullopt), c.data / "talvex/game") << label;
    EXPECT_EQ(install_dir_for_channel_in(default_install_base(), "Test"), c.data / "talvex/game-test") << label;
    EXPECT_EQ(web_view_cache_dir(), c.cache / "talvex/webview") << label;
    EXPECT_EQ(launcher_log_dir(), c.state / "talvex/logs") << label;
  }
  EXPECT_EQ(opener_program(), "xdg-open");
  EXPECT_TRUE(platform_key() == "linux-x86_64" || platform_key() == "linux-arm64") << platform_key();
  EXPECT_EQ(crash_platform().os, "linux");
}

TEST(PlatformProfile, ChannelFoldersWithAndWithoutBase) {
  SelectedPlatform macos(Platform::MacOS);
  const fs::path base = "/Users/a/Library/Application Support";
  struct Case {
    std::optional<std::string_view> channel;
    const char* folder;
  };
  const Case cases[] = {{std::nullopt, "game"}, {"live", "game"}, {" Test ", "game-test"}, {"TEST", "game-test"},
                        {"testing", "game"},    {"tes", "game"},  {"", "game"},           {"\ttest\n", "game-test"}};
  for (const auto& c : cases) {
    EXPECT_EQ(install_dir_for_channel_in(base, c.channel), base / "Talvex" / c.folder) << c.channel.value_or("<none>");
  }
  EXPECT_EQ(install_dir_for_channel_in(std::nullopt, " test"), fs::path(".talvex-game-test"));
  EXPECT_EQ(install_dir_for_channel_in(std::nullopt, std::nullopt), fs::path(".talvex-game"));
}

TEST(PlatformProfile, NamesAndSelection) {
  EXPECT_EQ(parse_platform("macos"), Platform::MacOS);
  EXPECT_EQ(parse_platform("linux"), Platform::Linux);
  for (const char* name : {"", "MacOS", "darwin", "linux "}) EXPECT_FALSE(parse_platform(name)) << name;
  EXPECT_EQ(active_platform(), Platform::Linux);  // the build's, until one is selected
}

class LegacyDataMoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    env_.set("XDG_DATA_HOME", std::nullopt);
    fs::create_directories(old_ / "game");
    std::ofstream(old_ / "game" / "talvex") << "client";
    std::ofstream(old_ / "client.toml") << "locale = \"pt-BR\"\n";
  }

  SelectedPlatform linux_profile_{Platform::Linux};
  TempDir home_;
  EnvGuard env_;
  fs::path old_ = home_.path() / "Library/Application Support/Talvex";
  fs::path new_ = home_.path() / ".local/share/talvex";
};

TEST_F(LegacyDataMoveTest, MovesTheOldFolderOnceWithItsInstallation) {
  const LegacyDataMove move = move_legacy_data_dir();
  EXPECT_EQ(move.outcome, LegacyDataMove::Outcome::Moved);
  EXPECT_EQ(move.describe(), "moved the data folder " + old_.string() + " to " + new_.string());
  EXPECT_TRUE(fs::is_regular_file(new_ / "game" / "talvex"));
  EXPECT_TRUE(fs::is_regular_file(new_ / "client.toml"));
  EXPECT_EQ(install_dir_for_channel_in(default_install_base(), "live"), new_ / "game");
  EXPECT_FALSE(fs::exists(home_.path() / "Library"));  // the emptied folders around it went too

  EXPECT_EQ(move_legacy_data_dir().outcome, LegacyDataMove::Outcome::NothingToMove);
}

TEST_F(LegacyDataMoveTest, KeepsLibraryWhenItHoldsOtherThings) {
  std::ofstream(home_.path() / "Library" / "other.txt") << "mine";
  EXPECT_EQ(move_legacy_data_dir().outcome, LegacyDataMove::Outcome::Moved);
  EXPECT_TRUE(fs::is_regular_file(home_.path() / "Library" / "other.txt"));
  EXPECT_FALSE(fs::exists(home_.path() / "Library/Application Support"));
}

TEST_F(LegacyDataMoveTest, LeavesItWhenTheNewFolderExists) {
  fs::create_directories(new_);
  const LegacyDataMove move = move_legacy_data_dir();
  EXPECT_EQ(move.outcome, LegacyDataMove::Outcome::Left);
  EXPECT_EQ(move.describe(),
            "left the old data folder " + old_.string() + " where it is: " + new_.string() + " exists already");
  EXPECT_TRUE(fs::is_regular_file(old_ / "client.toml"));
}

TEST_F(LegacyDataMoveTest, LeavesItWhenTheNewPlaceCannotBeMade) {
  env_.set("XDG_DATA_HOME", (home_.path() / "blocked/share").string());
  std::ofstream(home_.path() / "blocked") << "a file where a folder should be";
  const LegacyDataMove move = move_legacy_data_dir();
  EXPECT_EQ(move.outcome, LegacyDataMove::Outcome::Left);
  EXPECT_NE(move.reason.find("cannot create " + (home_.path() / "blocked/share").string()), std::string::npos)
      << move.reason;
  EXPECT_TRUE(fs::is_directory(old_ / "game"));
}

TEST_F(LegacyDataMoveTest, MacosAndOtherThingsAreNotMoved) {
  {
    SelectedPlatform macos(Platform::MacOS);
    EXPECT_EQ(move_legacy_data_dir().outcome, LegacyDataMove::Outcome::NothingToMove);
  }
  fs::remove_all(old_);
  std::ofstream(old_) << "a file, not a folder";
  EXPECT_EQ(move_legacy_data_dir().outcome, LegacyDataMove::Outcome::NothingToMove);
  EXPECT_TRUE(fs::is_regular_file(old_));
}

}  // namespace
}  // namespace core
