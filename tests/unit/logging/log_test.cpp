// The rotating launcher log: redaction of every line, one line per record, rotation, and a log
// that cannot be opened staying quiet.
#include "logging/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include "../core/temp_dir.hpp"

namespace logging {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(LauncherLog, EveryRecordIsOneRedactedLineWithTimeAndLevel) {
  core_test::TempDir dir;
  const auto home = dir.path() / "home";
  const char* old_home = std::getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);
  {
    auto log = Log::open(dir.path() / "logs");
    ASSERT_TRUE(log->is_open());
    log->info("token reply {\"access_token\":\"at-SECRET-1\",\"refresh_token\":\"rt-SECRET-2\"}");
    log->warn("client args --handoff-code hc-SECRET-3 --channel live");
    log->error("header Authorization: Bearer eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJhbGljZSJ9.c2lnbmF0dXJl\nsecond line");
    log->info("folder " + (home / "Library").string() + " with {braces} kept x-refresh-token: rt-SECRET-4");
  }
  const std::string text = read_all(dir.path() / "logs" / std::string(kFileName));
  ::setenv("HOME", saved_home.c_str(), 1);
  for (const char* secret : {"at-SECRET-1", "rt-SECRET-2", "hc-SECRET-3", "rt-SECRET-4", "eyJhbGciOiJSUzI1NiJ9",
                             home.c_str()}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
  }
  std::istringstream lines(text);
  std::vector<std::string> records;
  for (std::string line; std::getline(lines, line);) records.push_back(line);
  ASSERT_EQ(records.size(), 4u) << text;
  EXPECT_NE(records[0].find(" info  token reply"), std::string::npos) << records[0];
  EXPECT_NE(records[1].find(" warning "), std::string::npos) << records[1];
  EXPECT_NE(records[1].find("--channel live"), std::string::npos) << records[1];
  EXPECT_NE(records[2].find(" error "), std::string::npos) << records[2];
  EXPECT_NE(records[2].find("second line"), std::string::npos) << records[2];  // joined, not a record of its own
  EXPECT_NE(records[3].find("<HOME>/Library with {braces} kept"), std::string::npos) << records[3];
  // 2026-12-21T04:43:21.123Z: UTC with milliseconds.
  EXPECT_EQ(records[0][10], 'T');
  EXPECT_EQ(records[0][23], 'Z');
}

// Rotated files too are the user's alone, under a umask that would let others read them.
TEST(LauncherLog, RotatesWithinItsFileCountAndSizeOwnerOnly) {
  core_test::TempDir dir;
  constexpr std::size_t kFileBytes = 2048;
  const fs::path folder = dir.path() / "launcher";
  const mode_t old_mask = ::umask(022);
  {
    auto log = Log::open(folder, kFileBytes, 3);
    for (int i = 0; i < 400; ++i) log->info("record " + std::to_string(i) + " " + std::string(40, 'x'));
  }
  ::umask(old_mask);
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
    EXPECT_LE(entry.file_size(), kFileBytes) << entry.path();
    EXPECT_EQ(entry.status().permissions(), fs::perms::owner_read | fs::perms::owner_write) << entry.path();
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"launcher.1.log", "launcher.2.log", "launcher.log"}));
  EXPECT_NE(read_all(folder / "launcher.log").find("record 399 "), std::string::npos);
}

TEST(LauncherLog, LongRecordsAreCutAtACharacterBoundary) {
  const std::string record = prepare_record(std::string(kMaxRecordBytes - 1, 'a') + "\xC3\xA9 and more");
  EXPECT_EQ(record, std::string(kMaxRecordBytes - 1, 'a') + " [cut]");
  EXPECT_EQ(prepare_record("short"), "short");
}

TEST(LauncherLog, AFolderThatCannotBeMadeGivesAQuietClosedLog) {
  core_test::TempDir dir;
  std::ofstream(dir.path() / "file") << "not a folder";
  auto log = Log::open(dir.path() / "file" / "logs");
  EXPECT_FALSE(log->is_open());
  log->error("dropped");  // no exception, no file
  EXPECT_FALSE(fs::exists(dir.path() / "file" / "logs"));
}

}  // namespace
}  // namespace logging
