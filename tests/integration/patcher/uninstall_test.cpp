// Uninstalling a real installation of the stack's release: the launcher's files go, a player's
// files and links stay, and nothing outside the folder is touched.
#include <gtest/gtest.h>

#include <algorithm>

#include "harness.hpp"

namespace patcher_it {
namespace {

using talvex::testing::shared_stack;

// Every path below `root`, relative and sorted, links not followed.
std::vector<std::string> tree_of(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) out.push_back(entry.path().lexically_relative(root).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(UninstallTest, RemovesTheLaunchersFilesAndKeepsThePlayers) {
  Launcher launcher;
  const std::string url = shared_stack().info()["releases"]["live"]["manifestUrl"];
  const fs::path dir = fresh_dir("uninstalled");
  ASSERT_TRUE(launcher.start_game_update(url, dir).ok);
  const std::size_t installed = tree_of(dir).size();

  // Beside the installation: the player's own files, a link to a folder outside that holds a file
  // by a name the launcher owns, a link to a file outside, and a partial download left behind.
  const fs::path outside = fresh_dir("uninstall-outside");
  write_file(outside / ".current_version", "not the launcher's");
  write_file(outside / "talvex", "not the launcher's either");
  write_file(dir / "screenshots/first.png", "png");
  write_file(dir / "assets/my-notes.txt", "notes");
  fs::create_directory_symlink(outside, dir / "assets/linked");
  fs::create_symlink(outside / "talvex", dir / "talvex-link");
  write_file(dir / "old.zip.tmp.download", "partial");

  const UpdateRun dry = launcher.dispatch("uninstall_game", {{"installDir", dir.string()}, {"dryRun", true}});
  ASSERT_TRUE(dry.ok) << dry.error;
  EXPECT_EQ(dry.value["keptFiles"], 4);
  EXPECT_GT(dry.value["removedFiles"].get<std::uint64_t>(), 10u);
  EXPECT_GT(dry.value["removedBytes"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(tree_of(dir).size(), installed + 6);  // a dry run removes nothing

  const UpdateRun done = launcher.dispatch("uninstall_game", {{"installDir", dir.string()}});
  ASSERT_TRUE(done.ok) << done.error;
  EXPECT_EQ(done.value, dry.value);
  EXPECT_EQ(tree_of(dir), (std::vector<std::string>{"assets", "assets/linked", "assets/my-notes.txt", "screenshots",
                                                    "screenshots/first.png", "talvex-link"}));
  EXPECT_EQ(read_file(outside / ".current_version"), "not the launcher's");
  EXPECT_EQ(read_file(outside / "talvex"), "not the launcher's either");

  // Once the player's files are gone too, the folder itself goes.
  for (const char* own : {"screenshots", "assets"}) fs::remove_all(dir / own);
  fs::remove(dir / "talvex-link");
  ASSERT_TRUE(launcher.start_game_update(url, dir).ok);
  const UpdateRun again = launcher.dispatch("uninstall_game", {{"installDir", dir.string()}});
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.value["keptFiles"], 0);
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::exists(outside / "talvex"));
}

}  // namespace
}  // namespace patcher_it
