/*
 * Checks how an installed game is recognized and how its version is found: from version.json
 * first, then by running the client and reading what it prints. Each test builds an install in a
 * temporary directory, with shell scripts standing in for the client, so the probe starts real
 * processes. Exit codes, output and hangs are therefore under the test's control.
 */
#include "launcher/installed_game.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <sstream>

#include "core/fs.hpp"
#include "../core/process_ended.hpp"
#include "../core/temp_dir.hpp"

namespace launcher {
namespace {

using core_test::TempDir;

// Creates missing parent directories. The chmod afterwards sets the exact mode, which the umask
// could otherwise narrow and which a file that already exists would otherwise keep.
void write(const fs::path& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(core::write_file(path, text, mode));
  ::chmod(path.c_str(), mode);
}

// A client executable that prints `output` for any arguments and exits with `code`.
void write_client(const fs::path& dir, const std::string& output, int code = 0, const char* name = "talvex") {
  // The output sits in single quotes inside the script, so it must not contain one itself. printf
  // '%s' adds no newline, so the caller decides whether there is one.
  write(dir / name, "#!/bin/sh\nprintf '%s' '" + output + "'\nexit " + std::to_string(code) + "\n", 0755);
}

TEST(SanitizeVersion, StripsSpacesAndLeadingVs) {
  // Leading v and V are removed in any number, along with spaces after them, so "v 3" gives "3". A
  // v at the end stays, and input with nothing left gives no version.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"1.2.3", "1.2.3"}, {" v2.0.1 ", "2.0.1"}, {"vV1.2", "1.2"}, {"v 3", "3"},
      {"v", std::nullopt}, {"  ", std::nullopt}, {"", std::nullopt}, {"1.0v", "1.0v"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(sanitize_version(input), expected) << input;
}

TEST(ParseVersionJson, NeedsAStringMember) {
  // The member goes through the same cleanup as other versions, so a lone "v" counts as none. Text
  // after the closing brace invalidates the whole document.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"game_version":" v2.0.1 ","sha256":"x"})", "2.0.1"},
      {R"({"game_version":201})", std::nullopt},
      {R"(["1.0"])", std::nullopt},
      {R"({"game_version":"v"})", std::nullopt},
      {R"({"game_version":"1.0"} x)", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(parse_version_json(input), expected) << input;
}

TEST(GetGameVersion, PrefersTheVersionFile) {
  TempDir dir;
  write(dir / "version.json", R"({"game_version":"v1.9.0"})");
  write_client(dir.path(), "Client v1.4.2\n");
  EXPECT_EQ(get_game_version(dir.path()), "1.9.0");
}

TEST(GetGameVersion, FallsBackToTheVersionProbe) {
  struct Case {
    const char* version_json;  // null: no file
    std::string output;
    int code;
    std::optional<std::string> expected;
  };
  // The version is the last word of the output: "Client 7" gives 7, and of several lines the final
  // nonblank one counts. An unusable version.json leads to the probe, and exit code 3 discards
  // output that looks valid.
  for (const Case& c : std::vector<Case>{
           {nullptr, "Talvex Client v1.4.2\n", 0, "1.4.2"},
           {R"({"game_version":2})", "1.0\n\n  v3.1  \n", 0, "3.1"},
           {R"({"game_version":"v"})", "Client 7", 0, "7"},
           {"[1]", "Client v1.4.2", 0, "1.4.2"},
           {nullptr, "Client v1.4.2\n", 3, std::nullopt},
           {nullptr, " \n\t ", 0, std::nullopt},
       }) {
    TempDir dir;
    if (c.version_json) write(dir / "version.json", c.version_json);
    write_client(dir.path(), c.output, c.code);
    EXPECT_EQ(get_game_version(dir.path()), c.expected) << c.output;
  }
}

TEST(GetGameVersion, AHangingProbeIsKilledWithItsGroupAtTheBound) {
  // The probe prints a version, leaves a helper running and hangs.
  TempDir dir;
  // $$ is the script's own process id and $! that of the background sleep. Both are written to the
  // file before the final sleep, so they can be read after the kill.
  write(dir / "talvex", "#!/bin/sh\necho 'Client v1.0.0'\nsleep 60 &\necho $$ $! > \"$(dirname \"$0\")/probe.pids\"\nsleep 60\n",
        0755);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(get_game_version(dir.path()), std::nullopt);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, kVersionProbeTimeout);
  // The helper inherits the script's standard output. Waiting for that to close would take 60
  // seconds unless the helper is ended too.
  EXPECT_LT(took, kVersionProbeTimeout + std::chrono::seconds(3));
  std::istringstream pids(core::read_file(dir / "probe.pids").value_or(""));
  pid_t probe = 0, helper = 0;
  ASSERT_TRUE(pids >> probe >> helper) << pids.str();
  EXPECT_TRUE(core_test::eventually_ended(probe));
  EXPECT_TRUE(core_test::eventually_ended(helper));
}

TEST(GetGameVersion, NoClientNoVersion) {
  TempDir dir;
  EXPECT_EQ(get_game_version(dir.path()), std::nullopt);
  write(dir / "client", "not executable", 0644);
  EXPECT_EQ(get_game_version(dir.path()), std::nullopt);
  // The same file is written again, now with mode 0755, so it becomes a usable client under the
  // second accepted name.
  write_client(dir.path(), "Client v5.0.0", 0, "client");
  EXPECT_EQ(get_game_version(dir.path()), "5.0.0");
}

TEST(IsGameInstalled, NeedsExecutableAndBothAssetFiles) {
  TempDir dir;
  write(dir / "assets/appearances.dat", "x");
  write(dir / "assets/catalog-content.json", "[]");
  EXPECT_FALSE(is_game_installed(dir.path()));
  // This file has the default mode 0644, so the installed check passes without an execute bit,
  // whereas the version probe above needs one.
  write(dir / "client", "x");
  EXPECT_TRUE(is_game_installed(dir.path()));
  fs::remove(dir / "assets/catalog-content.json");
  EXPECT_FALSE(is_game_installed(dir.path()));
  // A link counts by its target: it fails while "missing" does not exist and passes once that file
  // is written.
  fs::create_symlink(dir / "missing", dir / "assets/catalog-content.json");  // dangling link
  EXPECT_FALSE(is_game_installed(dir.path()));
  write(dir / "missing", "[]");
  EXPECT_TRUE(is_game_installed(dir.path()));
}

}  // namespace
}  // namespace launcher
