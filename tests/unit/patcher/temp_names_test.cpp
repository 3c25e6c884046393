// What an extraction killed mid-way leaves where the file system has no unnamed files: the
// temporary names it used, which the next run replaces.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "patcher/archive/extractor.hpp"
#include "refused_calls.hpp"
#include "support.hpp"

namespace patcher {
namespace {

using patcher_test::TempDir;

std::vector<std::string> leftovers(const fs::path& root) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().native().ends_with(".tmp.download")) found.push_back(it->path().lexically_relative(root).string());
  }
  return found;
}

// The exit status of a child that could not be kept from making unnamed files.
constexpr int kNoFilter = 3;

// Extracts in a child process that cannot make unnamed files; with `kill_at_first_temp` the child
// is killed at a moment a temporary name shows (stopped first, so that the name is still there
// when it dies). The child's exit status, or -1 when killed.
int extract_without_unnamed_files(const fs::path& archive, const fs::path& destination, bool kill_at_first_temp) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (!patcher_test::refuse_unnamed_files()) ::_exit(kNoFilter);
    ::_exit(extract_tar_gz(archive, destination).ok() ? 0 : 1);
  }
  int status = 0;
  while (kill_at_first_temp && ::waitpid(child, &status, WNOHANG) == 0) {
    if (leftovers(destination).empty()) continue;
    ::kill(child, SIGSTOP);
    ::waitpid(child, &status, WUNTRACED);
    if (!leftovers(destination).empty()) {
      ::kill(child, SIGKILL);
      break;
    }
    ::kill(child, SIGCONT);
  }
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(TemporaryNamesTest, AKilledExtractionLeavesNothingAfterTheNextRun) {
  TempDir dir;
  std::vector<patcher_test::TarEntry> entries;
  for (int i = 0; i < 3000; ++i) {
    entries.push_back({"d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".bin", std::string(8192 + i, 'a' + i % 26)});
  }
  const fs::path archive = dir / "game.tar.gz";
  patcher_test::write_text(archive, patcher_test::gzip(patcher_test::make_tar(entries)));
  const fs::path install = dir / "install";

  const int killed = extract_without_unnamed_files(archive, install, true);
  if (killed == kNoFilter) GTEST_SKIP() << "system calls cannot be filtered here";
  ASSERT_EQ(killed, -1) << "the extraction ended before it was killed";
  ASSERT_FALSE(leftovers(install).empty());
  ASSERT_EQ(extract_without_unnamed_files(archive, install, false), 0);
  EXPECT_EQ(leftovers(install), std::vector<std::string>{});
  EXPECT_EQ(patcher_test::read_text(install / "d3/f2999.bin"), std::string(8192 + 2999, 'a' + 2999 % 26));
}

}  // namespace
}  // namespace patcher
