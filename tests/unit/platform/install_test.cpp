#include "platform/updater/install.hpp"
#include "platform/updater/updater.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "core/fs.hpp"

namespace platform::updater {
namespace {

class StagedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/talvex-install-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    installed_ = dir_ / "talvex-launcher";
    ASSERT_TRUE(core::write_file(installed_, old_, 0750));
    // Set explicitly, so the 0750 expected after the install does not depend on the umask.
    ASSERT_TRUE(core::set_permissions(installed_, 0750));
  }
  void TearDown() override { (void)core::remove_all(dir_); }

  std::size_t entries() const {
    auto listing = core::list_dir(dir_);
    return listing ? listing->size() : 0;
  }

  fs::path dir_;
  fs::path installed_;
  // The literal is split because a hex escape takes every hex digit that follows, and the E of ELF
  // is one.
  const std::string old_ = std::string("\x7f" "ELF", 4) + "old launcher";
  const std::string new_ = std::string("\x7f" "ELF", 4) + "new launcher, a little longer";
};

TEST_F(StagedFileTest, InstallsTheStagedFileKeepingThePermissionBits) {
  auto staged = StagedFile::create(installed_);
  ASSERT_TRUE(staged) << staged.error();
  // Staging next to the target keeps both on one file system, which an atomic rename needs.
  EXPECT_EQ((*staged)->path().parent_path(), dir_);
  ASSERT_TRUE((*staged)->write(new_.substr(0, 7)));
  ASSERT_TRUE((*staged)->write(new_.substr(7)));
  EXPECT_EQ(*core::read_file(installed_), old_);  // nothing changes before install
  ASSERT_TRUE((*staged)->close());
  auto installed = (*staged)->install();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*core::read_file(installed_), new_);
  EXPECT_EQ(core::metadata(installed_)->mode & 07777, 0750u);
  staged->reset();
  EXPECT_EQ(entries(), 1u);
}

TEST_F(StagedFileTest, RefusesAFileThatIsNotAnExecutableAndLeavesNothingBehind) {
  // A script, an ELF magic cut to three bytes, and an empty file: the last two check that short
  // content is refused as well.
  for (const std::string& content : {std::string("#!/bin/sh\necho hi\n"), std::string("\x7f" "EL", 3), std::string()}) {
    auto staged = StagedFile::create(installed_);
    ASSERT_TRUE(staged);
    ASSERT_TRUE((*staged)->write(content));
    ASSERT_TRUE((*staged)->close());
    auto installed = (*staged)->install();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "the update is not an executable for this platform");
    staged->reset();
    EXPECT_EQ(*core::read_file(installed_), old_);
    EXPECT_EQ(entries(), 1u);
  }
}

TEST_F(StagedFileTest, AnAbandonedDownloadIsRemoved) {
  {
    auto staged = StagedFile::create(installed_);
    ASSERT_TRUE(staged);
    ASSERT_TRUE((*staged)->write(new_));
    // The installed file and the staged one. Leaving the block destroys `staged` without an
    // install.
    EXPECT_EQ(entries(), 2u);
  }
  EXPECT_EQ(entries(), 1u);
  EXPECT_EQ(*core::read_file(installed_), old_);
}

TEST_F(StagedFileTest, FailsWhenTheInstallFolderIsGone) {
  auto staged = StagedFile::create(dir_ / "missing" / "talvex-launcher");
  ASSERT_FALSE(staged);
  EXPECT_NE(staged.error().find("cannot stage the update in"), std::string::npos) << staged.error();
}

TEST(RunningExecutable, IsTheTestBinaryItself) {
  auto path = running_executable();
  ASSERT_TRUE(path) << path.error();
  EXPECT_TRUE(path->is_absolute());
  EXPECT_EQ(path->filename(), "platform_test");
}

// What root must never replace: files where the package manager installs, or that a package's file
// list names.
TEST(PackageManagerOwnership, ByPrefixOrByAPackageFileList) {
  std::string scratch = (fs::temp_directory_path() / "talvex-dpkg-info-XXXXXX").string();
  ASSERT_NE(::mkdtemp(scratch.data()), nullptr);
  const fs::path lists = scratch;
  struct Remove {
    fs::path path;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } remove{lists};
  ASSERT_TRUE(core::write_file(lists / "talvex-launcher.list", "/opt\n/opt/talvex\n/opt/talvex/talvex-launcher\n"));
  ASSERT_TRUE(core::write_file(lists / "notes.txt", "/opt/other/talvex-launcher\n"));
  const std::pair<const char*, bool> cases[] = {
      {"/opt/talvex/talvex-launcher", true},       {"/opt/talvex/talvex-launcher2", false},
      {"/opt/other/talvex-launcher", false},       {"/usr/bin/talvex-launcher", true},
      {"/usr/local/bin/talvex-launcher", false},   {"/usr/lib/../local/bin/talvex-launcher", false},
      {"/home/player/.local/bin/talvex-launcher", false},
  };
  for (const auto& [path, owned] : cases) EXPECT_EQ(owned_by_package_manager(path, lists), owned) << path;
}

}  // namespace
}  // namespace platform::updater
