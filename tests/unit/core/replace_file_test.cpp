#include "core/replace_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "folder_contents.hpp"
#include "temp_dir.hpp"
#include "unprivileged.hpp"

namespace core {
namespace {

using core_test::names_in;
using core_test::read;
using core_test::TempDir;
using test_support::run_unprivileged;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

mode_t process_umask() {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

// The ways a temporary file is made: every behaviour below holds for each.
struct Way {
  const char* name;
  std::string_view temp_suffix;
  bool unnamed_first;
};
constexpr Way kWays[] = {
    {"random name", "", false},
    {"the target's temporary name", ".part", false},
    {"unnamed first", ".part", true},
};

ReplaceOptions options_for(const Way& way) {
  ReplaceOptions options;
  options.temp_suffix = way.temp_suffix;
  options.unnamed_first = way.unnamed_first;
  return options;
}

TEST(ReplaceFile, CreatesFoldersAndReplacesKeepingTheMode) {
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    TempDir dir;
    const fs::path target = dir / "a/b/client.toml";
    ASSERT_TRUE(replace_file(target, "one", options_for(way)));
    EXPECT_EQ(read(target), "one");
    EXPECT_EQ(mode_of(target), 0666 & ~process_umask());
    EXPECT_EQ(mode_of(dir / "a/b") & 0700, 0700u);
    for (const mode_t mode : {mode_t(0600), mode_t(0640), mode_t(0755)}) {
      ASSERT_EQ(::chmod(target.c_str(), mode), 0);
      ASSERT_TRUE(replace_file(target, "two", options_for(way)));
      EXPECT_EQ(read(target), "two");
      EXPECT_EQ(mode_of(target), mode) << std::oct << mode;
    }
    ReplaceOptions fixed = options_for(way);
    fixed.mode = 0750;
    ASSERT_TRUE(replace_file(target, std::vector<std::string_view>{"th", "ree"}, fixed));
    EXPECT_EQ(read(target), "three");
    EXPECT_EQ(mode_of(target), 0750u);
    EXPECT_EQ(names_in(dir / "a/b"), std::vector<std::string>{"client.toml"});
  }
}

TEST(ReplaceFile, LinkAtTheTargetIsFollowedOnlyWhenAsked) {
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    TempDir dir;
    fs::create_directories(dir / "real");
    ASSERT_TRUE(write_file(dir / "real/client.toml", "old", 0600));
    fs::create_symlink("real/client.toml", dir / "client.toml");

    ReplaceOptions through = options_for(way);
    through.follow_links = true;
    ASSERT_TRUE(replace_file(dir / "client.toml", "new", through));
    EXPECT_TRUE(fs::is_symlink(dir / "client.toml"));
    EXPECT_EQ(read(dir / "real/client.toml"), "new");
    EXPECT_EQ(mode_of(dir / "real/client.toml"), 0600u);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"client.toml", "real"}));
    EXPECT_EQ(names_in(dir / "real"), std::vector<std::string>{"client.toml"});

    ASSERT_TRUE(replace_file(dir / "client.toml", "own", options_for(way)));
    EXPECT_FALSE(fs::is_symlink(dir / "client.toml"));
    EXPECT_EQ(read(dir / "client.toml"), "own");
    EXPECT_EQ(read(dir / "real/client.toml"), "new");
  }
}

TEST(ReplaceFile, WhatLiesAtTheTemporaryNameIsReplacedNotFollowed) {
  for (const Way& way : kWays) {
    if (way.temp_suffix.empty()) continue;  // a random name cannot be planted
    SCOPED_TRACE(way.name);
    TempDir dir;
    ASSERT_TRUE(write_file(dir / "outside", "keep"));
    const std::function<void(const fs::path&)> plants[] = {
        [&](const fs::path& at) { fs::create_symlink(dir / "outside", at); },
        [&](const fs::path& at) { ASSERT_TRUE(write_file(at, "stale")); },
        [&](const fs::path& at) { fs::create_directories(at / "inner"); },
    };
    for (const auto& plant : plants) {
      for (const bool taken : {false, true}) {
        // An unnamed file takes a free name with one link: its temporary name is used only to
        // replace a file.
        if (way.unnamed_first && !taken) continue;
        const fs::path target = dir / "game/f.bin";
        fs::create_directories(target.parent_path());
        if (taken) {
          ASSERT_TRUE(write_file(target, "before"));
        }
        fs::path temp = target;
        temp += way.temp_suffix;
        plant(temp);
        ASSERT_TRUE(replace_file(target, "after", options_for(way)));
        EXPECT_EQ(read(target), "after");
        EXPECT_FALSE(fs::exists(fs::symlink_status(temp))) << temp;
        fs::remove(target);
      }
    }
    EXPECT_EQ(read(dir / "outside"), "keep");
  }
}

TEST(ReplaceFile, FailureLeavesTheTargetWholeAndNoTemporaryFile) {
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    TempDir dir;
    // A file cannot take the name of a folder that holds something.
    fs::create_directories(dir / "target.toml/inner");
    const Status onto_folder = replace_file(dir / "target.toml", "data", options_for(way));
    ASSERT_FALSE(onto_folder);
    EXPECT_EQ(onto_folder.error(), "Is a directory");
    EXPECT_TRUE(fs::is_directory(dir / "target.toml/inner"));

    ASSERT_TRUE(write_file(dir / "plain", "x"));  // a file where a parent folder should be
    const Status under_file = replace_file(dir / "plain/f", "x", options_for(way));
    ASSERT_FALSE(under_file);
    EXPECT_EQ(under_file.error(), "Not a directory");

    {  // a file written and then abandoned
      auto abandoned = ReplacingFile::create(dir / "plain", options_for(way));
      ASSERT_TRUE(abandoned);
      ASSERT_TRUE(abandoned->write("half"));
    }
    EXPECT_EQ(read(dir / "plain"), "x");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"plain", "target.toml"}));

    const fs::path folder = dir / "locked";
    fs::create_directories(folder);
    ASSERT_TRUE(write_file(folder / "client.toml", "old", 0644));
    ::chmod(folder.c_str(), 0555);
    const std::string outcome = run_unprivileged([&] {
      const Status written = replace_file(folder / "client.toml", "new", options_for(way));
      return written ? std::string("written") : written.error();
    });
    ::chmod(folder.c_str(), 0755);
    EXPECT_EQ(outcome, "Permission denied");
    EXPECT_EQ(read(folder / "client.toml"), "old");
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"client.toml"});
  }
}

TEST(ReplaceFile, CommitTellsTheFileAsItIsUnderItsName) {
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    TempDir dir;
    for (int round = 0; round < 2; ++round) {  // a new name, then a replaced one
      auto file = ReplacingFile::create(dir / "f.bin", options_for(way));
      ASSERT_TRUE(file);
      ASSERT_TRUE(file->write("abc"));
      struct stat placed {};
      ASSERT_TRUE(file->commit(&placed));
      struct stat now {};
      ASSERT_EQ(::lstat((dir / "f.bin").c_str(), &now), 0);
      EXPECT_EQ(placed.st_ino, now.st_ino);
      EXPECT_EQ(placed.st_size, 3);
      EXPECT_EQ(placed.st_ctim.tv_sec, now.st_ctim.tv_sec);
      EXPECT_EQ(placed.st_ctim.tv_nsec, now.st_ctim.tv_nsec);
    }
  }
}

TEST(ReplaceFile, RandomTemporaryNames) {
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(temporary_file_name("/x/client.toml", "4a"), "client." + pid + ".4a.tmp");
  EXPECT_EQ(temporary_file_name("/x/crash-1.json", "5b"), "crash-1." + pid + ".5b.tmp");
  EXPECT_EQ(temporary_file_name("/x/\xff.toml", "6c"), "client." + pid + ".6c.tmp");
}

}  // namespace
}  // namespace core
