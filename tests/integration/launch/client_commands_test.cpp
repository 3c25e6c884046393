// The installation-folder, preference and version commands through `talvex-devhost invoke`: the
// real dispatcher and the opener lines the shell prints, with HOME pointing at a fresh folder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "stack.hpp"

namespace launch_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ClientCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "talvex-commands-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `pattern` holds the real name only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    base_ = home_ / "Library" / "Application Support" / "Talvex";
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form keeps a failed clean-up from throwing out of TearDown.
    fs::remove_all(home_, ec);
  }

  // The devhost's output lines for one command.
  std::string invoke(const std::string& command, const json& args = json::object()) {
    return talvex::testing::run_command({"env", "-u", "DBUS_SESSION_BUS_ADDRESS", "-u", "DISPLAY",
                                         "HOME=" + home_.string(),
                                         (talvex::testing::build_dir() / "talvex-devhost").string(), "--platform",
                                         "macos", "invoke", command, args.dump()})
        .output;
  }

  static std::string open_line(const fs::path& path) { return "open " + path.string() + "\nok null\n"; }

  // Lays out a folder that the commands accept as an installed game. Call it once per folder,
  // since copy_file throws if the target exists. The version file ends in a newline, which the
  // reported "4.5.6" does not have.
  void install_game(const fs::path& dir) {
    fs::create_directories(dir / "assets");
    std::ofstream(dir / "assets" / "appearances.dat") << "x";
    std::ofstream(dir / "assets" / "catalog-content.json") << "[]";
    fs::copy_file(talvex::testing::build_dir() / "talvex-fake-client", dir / "talvex");
    std::ofstream(dir / "talvex.version") << "4.5.6\n";
  }

  fs::path home_, base_;
};

TEST_F(ClientCommands, OpenCrashesDirectoryCreatesTheFolderFirst) {
  EXPECT_EQ(invoke("open_crashes_directory"), open_line(base_ / "crashes"));
  // An assertion, because is_empty throws when the folder is missing.
  ASSERT_TRUE(fs::is_directory(base_ / "crashes"));
  EXPECT_TRUE(fs::is_empty(base_ / "crashes"));
}

// The channel is matched without regard to case, so "TEST" leads to game-test. An installDir is
// trimmed and wins over the channel, while one of blanks only counts as not given.
TEST_F(ClientCommands, OpenInstallDirectoryResolvesCreatesAndOpens) {
  EXPECT_EQ(invoke("open_install_directory"), open_line(base_ / "game"));
  EXPECT_TRUE(fs::is_directory(base_ / "game"));
  std::ofstream(base_ / "game" / "marker") << "kept";
  EXPECT_EQ(invoke("open_install_directory"), open_line(base_ / "game"));  // exists: only opened
  EXPECT_TRUE(fs::exists(base_ / "game" / "marker"));
  EXPECT_EQ(invoke("open_install_directory", {{"channel", "TEST"}}), open_line(base_ / "game-test"));
  EXPECT_EQ(invoke("open_install_directory", {{"installDir", "  " + (home_ / "My Game").string() + " "}, {"channel", "test"}}),
            open_line(home_ / "My Game"));
  EXPECT_EQ(invoke("open_install_directory", {{"installDir", "   "}}), open_line(base_ / "game"));

  std::ofstream(home_ / "file") << "x";  // a folder below a file cannot be made
  EXPECT_EQ(invoke("open_install_directory", {{"installDir", (home_ / "file" / "sub").string()}}),
            "error \"Not a directory\"\n");
  // rfind from position 0 tests for a prefix, so the rest of the message may change.
  EXPECT_EQ(invoke("open_install_directory", {{"installDir", 5}}).rfind("error \"invalid argument 'installDir'", 0), 0u);
}

TEST_F(ClientCommands, GameReadinessAndVersionUseTheLiveFolderByDefault) {
  // Only the test channel's folder is filled at first, so the calls without arguments show that
  // the default does not look there.
  install_game(base_ / "game-test");
  EXPECT_EQ(invoke("is_game_ready"), "ok false\n");
  EXPECT_EQ(invoke("is_game_ready", {{"installDir", (base_ / "game-test").string()}}), "ok true\n");
  EXPECT_EQ(invoke("get_installed_game_version"), "ok null\n");
  EXPECT_EQ(invoke("get_installed_game_version", {{"installDir", (base_ / "game-test").string()}}), "ok \"4.5.6\"\n");
  install_game(base_ / "game");
  // Both version files now exist: version.json wins over the 4.5.6 in talvex.version, and its
  // leading "v" is dropped.
  std::ofstream(base_ / "game" / "version.json") << R"({"game_version":"v7.0.0"})";
  EXPECT_EQ(invoke("is_game_ready"), "ok true\n");
  EXPECT_EQ(invoke("get_installed_game_version"), "ok \"7.0.0\"\n");
}

// The steps build on each other. With no file the defaults are reported; then an old
// installation's client.toml is read, with "EN_US" reported as "en-US". The write names two of the
// three preferences, and "es" is completed to "es-ES".
TEST_F(ClientCommands, PreferencesAreMigratedReadAndWritten) {
  EXPECT_EQ(invoke("read_client_preferences"), "ok {\"fullscreen\":false,\"vsync\":false,\"locale\":\"pt-BR\",\"exists\":false}\n");
  fs::create_directories(home_ / "old");
  std::ofstream(home_ / "old" / "client.toml")
      << "[assets]\npath = \"C:\\\\Talvex\\\\Packages\\\\Game-Data\"\n[interface]\nlanguage = \"EN_US\"\n";
  const json old_install = {{"installDir", (home_ / "old").string()}};
  EXPECT_EQ(invoke("read_client_preferences", old_install),
            "ok {\"fullscreen\":false,\"vsync\":false,\"locale\":\"en-US\",\"exists\":true}\n");
  EXPECT_EQ(invoke("write_client_preferences", {{"preferences", {{"vsync", true}, {"locale", "es"}}}}),
            "ok {\"fullscreen\":false,\"vsync\":true,\"locale\":\"es-ES\",\"exists\":true}\n");
  std::ifstream file(base_ / "client.toml");
  std::stringstream text;
  text << file.rdbuf();
  // The old file's assets section must not turn up in the file under base_. The locale is stored
  // as "es_es", a different form from the "es-ES" that the command reports.
  EXPECT_EQ(text.str().find("assets"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("language = \"es_es\""), std::string::npos) << text.str();

  EXPECT_EQ(invoke("write_client_preferences").rfind("error \"invalid argument 'preferences'", 0), 0u);
  EXPECT_EQ(invoke("write_client_preferences", {{"preferences", {{"fullscreen", "yes"}}}}),
            "error \"invalid argument 'preferences.fullscreen' of command write_client_preferences: expected a boolean\"\n");
  // Replaces the good file. Broken TOML is reported as an error and not covered up with the
  // defaults that a missing file gets.
  std::ofstream(base_ / "client.toml") << "broken = [";
  EXPECT_EQ(invoke("read_client_preferences").rfind("error \"Failed to parse client.toml: ", 0), 0u);
}

// A member the command does not know is tolerated, "PANIC" is reported in lower case, and a log
// tail that was not in the file is left out of the report.
TEST_F(ClientCommands, PendingCrashReportIsConsumedOnce) {
  fs::create_directories(base_ / "crashes");
  std::ofstream(base_ / "crashes" / "pending_crash.json") << R"({"message":"boom","kind":"PANIC","future_member":1})";
  const std::string first = invoke("consume_pending_crash_report");
  ASSERT_EQ(first.rfind("ok {", 0), 0u) << first;
  // Skips the three characters of "ok ", whose presence the assertion before this has made
  // certain.
  const json report = json::parse(first.substr(3));
  EXPECT_EQ(report["message"], "boom");
  EXPECT_EQ(report["kind"], "panic");
  EXPECT_FALSE(report.contains("output_log_tail"));
  EXPECT_EQ(invoke("consume_pending_crash_report"), "ok null\n");
  // An unreadable report gives null like a missing one, and is removed too, so it cannot come up
  // again at the next start.
  std::ofstream(base_ / "crashes" / "pending_crash.json") << "{broken";
  EXPECT_EQ(invoke("consume_pending_crash_report"), "ok null\n");
  EXPECT_TRUE(fs::is_empty(base_ / "crashes"));
}

}  // namespace
}  // namespace launch_test
