#include "platform/opener.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include "core/fs.hpp"
#include "../core/temp_dir.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;
using core_test::TempDir;

// An `xdg-open` first on PATH that appends its arguments, one per line, to a file and exits.
class RecordingOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(core::create_dirs(dir_ / "bin"));
    // The script appends one line per argument, so an argument split in two would show up as an
    // extra line. Mode 0755 makes it executable, without which the PATH search would pass it over.
    ASSERT_TRUE(core::write_file(dir_ / "bin/xdg-open",
                                 "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" +
                                     (dir_ / "opened").string() + "'\n",
                                 0755));
    // getenv returns null when PATH is unset, and a std::string must not be built from null.
    const char* path = std::getenv("PATH");
    saved_path_ = path != nullptr ? path : "";
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + saved_path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

  // What the opener received, once `count` lines are there.
  std::string opened(std::size_t count) {
    std::string text;
    // At most 500 waits of 10 ms, about five seconds. After that the text is returned as it is,
    // and the caller's comparison shows what is missing.
    for (int i = 0; i < 500; ++i) {
      // The file does not exist until the first opener has run, which counts as empty.
      text = core::read_file(dir_ / "opened").value_or("");
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return text;
  }

  TempDir dir_;
  std::string saved_path_;
};

TEST_F(RecordingOpener, UrlsArePassedSerialisedOrRefused) {
  struct Case {
    std::string url;
    std::string passed;  // empty: refused; "mailto": refused for its fields
  };
  const Case cases[] = {
      {"https://wiki.talvex.com/a b?q=1#top", "https://wiki.talvex.com/a%20b?q=1#top"},
      {"HTTP://Example.COM", "http://example.com/"},
      {"mailto:help@talvex.com", "mailto:help@talvex.com"},
      {"mailto:a@talvex.com?Subject=Hi&body=x&cc=b@t.com&BCC=c@t.com",
       "mailto:a@talvex.com?Subject=Hi&body=x&cc=b@t.com&BCC=c@t.com"},
      {"mailto:a@talvex.com?subject=Hi&attach=/home/u/.ssh/id_rsa", "mailto"},
      {"mailto:a@talvex.com?to=b@t.com", "mailto"},
      {"file:///etc/passwd", ""},
      {"javascript:alert(1)", ""},
      {"--help", ""},
      {"https://", ""},
      {"ftp://files.talvex.com/x", ""},
      {"http://[::1", ""},
  };
  std::string expected;
  std::size_t count = 0;
  for (const auto& c : cases) {
    auto result = open_url(c.url);
    if (c.passed == "mailto") {
      ASSERT_FALSE(result) << c.url;
      EXPECT_EQ(result.error(), mailto_refusal(c.url));
    } else if (c.passed.empty()) {
      ASSERT_FALSE(result) << c.url;
      EXPECT_EQ(result.error(), "refusing to open " + c.url + ": only http, https and mailto URLs");
    } else {
      ASSERT_TRUE(result) << c.url << ": " << result.error();
      expected += c.passed + "\n";
      // One at a time, so the file shows the order.
      EXPECT_EQ(opened(++count), expected);
    }
  }
}

TEST_F(RecordingOpener, FoldersArePassedAbsoluteAndNormalised) {
  // A folder name that looks like an option. Passed as given, "-rf" could be taken for one; the
  // absolute path starts with a slash.
  ASSERT_TRUE(core::create_dirs(dir_ / "data/-rf"));
  ASSERT_TRUE(core::write_file(dir_ / "data/file.txt", "x"));
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_ / "data");
  auto relative = open_path("-rf");
  auto dotted = open_path(dir_ / "data/./-rf/../-rf/");
  auto file = open_path("file.txt");
  auto missing = open_path(dir_ / "nowhere");
  // Restored before the assertions, because a failing ASSERT leaves the test at once and later
  // tests would run in the wrong directory.
  fs::current_path(cwd);

  ASSERT_TRUE(relative) << relative.error();
  ASSERT_TRUE(dotted) << dotted.error();
  const std::string folder = (dir_ / "data/-rf").string();
  // Both spellings must arrive as the same path, without the dots or the trailing slash, so the
  // order of the two openers does not matter.
  EXPECT_EQ(opened(2), folder + "\n" + folder + "\n");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "refusing to open " + (dir_ / "data/file.txt").string() + ": it is not a folder");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "refusing to open " + (dir_ / "nowhere").string() + ": it is not a folder");
}

// An opener that cannot find a browser exits with an error status: the caller hears of it, once.
TEST_F(RecordingOpener, AnOpenerExitingWithAnErrorIsReported) {
  struct Case {
    const char* script;
    std::string reported;  // empty: nothing
  };
  const Case cases[] = {
      {"#!/bin/sh\necho 'xdg-open: no method available' >&2\nexit 3\n", "xdg-open exited with status 3"},
      {"#!/bin/sh\nkill -TERM $$\n", "xdg-open ended with signal 15"},
      {"#!/bin/sh\nexit 0\n", ""},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(core::write_file(dir_ / "bin/xdg-open", c.script, 0755));
    std::promise<std::string> reported;
    auto answer = reported.get_future();
    ASSERT_TRUE(open_url("https://talvex.com/", [&reported](const std::string& error) { reported.set_value(error); }));
    if (c.reported.empty()) {
      EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout) << c.script;
    } else {
      ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.script;
      EXPECT_EQ(answer.get(), c.reported);
    }
  }
}

TEST_F(RecordingOpener, OpenerChildrenAreReaped) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(open_url("https://talvex.com/" + std::to_string(i)));
  opened(3);
  // Every opener was collected by the one reaper: this process has no child left, zombie or not.
  bool none_left = false;
  for (int i = 0; i < 500 && !none_left; ++i) {
    // With WNOHANG, waitpid returns 0 while children are still running and fails with ECHILD when
    // there are none.
    none_left = ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
    if (!none_left) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(none_left);
}

}  // namespace
}  // namespace platform
