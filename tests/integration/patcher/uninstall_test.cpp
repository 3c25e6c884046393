// Uninstalling and moving a real installation of the stack's release: the launcher's files go, a
// player's files and links stay, nothing outside the folder is touched, and a move that fails
// leaves the source as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "harness.hpp"
#include "small_file_system.hpp"

namespace patcher_it {
namespace {

using talvex::testing::shared_stack;
using talvex::testing::SmallFileSystem;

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


// The launcher's files of an installation with their digests, by relative path.
std::map<std::string, std::string> launcher_files(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.path().filename() == "own.txt") continue;
    out[entry.path().lexically_relative(dir).string()] = sha256_of_file(entry.path());
  }
  return out;
}

class MoveTest : public ::testing::Test {
 protected:
  static std::string live_url() { return shared_stack().info()["releases"]["live"]["manifestUrl"]; }
  // An installation with one file of the player's beside it.
  fs::path install(const std::string& name) {
    const fs::path dir = fresh_dir(name);
    EXPECT_TRUE(launcher_.start_game_update(live_url(), dir).ok);
    write_file(dir / "own.txt", "mine");
    return dir;
  }
  UpdateRun move(const fs::path& from, const fs::path& to) {
    return launcher_.dispatch("move_game_install", {{"installDir", from.string()}, {"targetDir", to.string()}});
  }
  // The target is a current installation of the release, and the source holds only the player's file.
  void expect_moved(const fs::path& from, const fs::path& to, const std::map<std::string, std::string>& files) {
    EXPECT_EQ(launcher_files(to), files);
    EXPECT_EQ(tree_of(from), std::vector<std::string>{"own.txt"});
    const UpdateRun check = launcher_.check_game_update_needed(live_url(), to);
    ASSERT_TRUE(check.ok) << check.error;
    EXPECT_EQ(check.value, false);
  }
  Launcher launcher_;
};

TEST_F(MoveTest, OnOneFileSystemTheFilesAreRenamed) {
  const fs::path from = install("move-from");
  const auto files = launcher_files(from);
  const fs::path to = fresh_dir("move-to") / "game";
  const UpdateRun moved = move(from, to);
  ASSERT_TRUE(moved.ok) << moved.error;
  EXPECT_EQ(moved.value["renamed"], true);
  EXPECT_EQ(moved.value["files"], files.size());
  expect_moved(from, to, files);
}

TEST_F(MoveTest, RefusesATargetThatIsNotEmptyOrInsideTheInstallation) {
  const fs::path from = install("move-refused");
  const auto files = launcher_files(from);
  const fs::path full = fresh_dir("move-full");
  write_file(full / "something.txt", "x");
  EXPECT_EQ(move(from, full).error, "target_not_empty: The folder " + full.string() + " is not empty.");
  EXPECT_EQ(move(from, from / "sub").error.rfind("target_inside_installation: ", 0), 0u);
  EXPECT_EQ(launcher_files(from), files);
  EXPECT_EQ(read_file(full / "something.txt"), "x");
}

TEST_F(MoveTest, AcrossFileSystemsEachFileIsCopiedAndChecked) {
  const fs::path mount_point = fresh_dir("move-tmpfs");
  SmallFileSystem other(mount_point, "size=512m");
  if (!other.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << other.error();
  const fs::path from = install("move-across");
  const auto files = launcher_files(from);
  const UpdateRun moved = move(from, mount_point / "game");
  ASSERT_TRUE(moved.ok) << moved.error;
  EXPECT_EQ(moved.value["renamed"], false);
  expect_moved(from, mount_point / "game", files);
}

TEST_F(MoveTest, IntoAnotherMountOfTheSameFileSystemTheFilesAreCopied) {
  // A bind mount: the same device, but renames between the two mounts fail (EXDEV).
  const fs::path elsewhere = fresh_dir("move-bind-source");
  const fs::path mount_point = fresh_dir("move-bind");
  fs::create_directories(elsewhere);
  fs::create_directories(mount_point);
  if (::mount(elsewhere.c_str(), mount_point.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "cannot bind-mount here: " << std::strerror(errno);
  }
  const fs::path from = install("move-bind-from");
  const auto files = launcher_files(from);
  const UpdateRun moved = move(from, mount_point / "game");
  ::umount2(mount_point.c_str(), MNT_DETACH);
  ASSERT_TRUE(moved.ok) << moved.error;
  EXPECT_EQ(moved.value["renamed"], false);
  expect_moved(from, elsewhere / "game", files);
}

TEST_F(MoveTest, ACopyThatFailsHalfWayLeavesTheSourceAsItWas) {
  // Room in bytes, but too few inodes for every file: the copy fails part of the way through.
  const fs::path mount_point = fresh_dir("move-few-inodes");
  SmallFileSystem other(mount_point, "size=512m,nr_inodes=24");
  if (!other.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << other.error();
  const fs::path from = install("move-fails");
  const auto files = launcher_files(from);
  ASSERT_GT(files.size(), 30u);
  const UpdateRun moved = move(from, mount_point / "game");
  ASSERT_FALSE(moved.ok);
  EXPECT_EQ(moved.error.rfind("io_error: ", 0), 0u) << moved.error;
  EXPECT_EQ(launcher_files(from), files);
  EXPECT_TRUE(fs::exists(from / "own.txt"));
  EXPECT_FALSE(fs::exists(mount_point / "game")) << ::testing::PrintToString(tree_of(mount_point / "game"));
}

}  // namespace
}  // namespace patcher_it
