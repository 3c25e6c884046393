#include <gtest/gtest.h>

#include "patcher/files/paths.hpp"
#include "patcher/files/safe_path.hpp"
#include "patcher/transfer/download.hpp"
#include "support.hpp"

namespace patcher {
namespace {

using patcher_test::TempDir;
using patcher_test::write_text;

TEST(PathsTest, ClientBinaryPath) {
  TempDir dir;
  EXPECT_EQ(client_binary_path(dir.path()), dir.path() / "client");  // neither exists
  write_text(dir / "client", "x");
  EXPECT_EQ(client_binary_path(dir.path()), dir.path() / "client");
  fs::create_directory(dir / "talvex");  // a folder named talvex still wins
  EXPECT_EQ(client_binary_path(dir.path()), dir.path() / "talvex");
  // The folder is empty, so fs::remove can delete it, and the name must be free before the link
  // can be created.
  fs::remove(dir / "talvex");
  fs::create_symlink(dir / "missing", dir / "talvex");  // a dangling link does not exist
  EXPECT_EQ(client_binary_path(dir.path()), dir.path() / "client");
}

// A name passes when no step on its way climbs above the starting folder: a/b/../../c goes down
// two and up two, while a/../../x ends one level above. Absolute names, drive prefixes and
// embedded NULs are refused; a backslash is an ordinary character, so ..\evil is a single
// component. The explicit length 3 keeps the NUL in the test string.
TEST(SafePathTest, ArchiveNames) {
  struct Case {
    std::string name;
    bool safe;
  };
  const Case cases[] = {
      {"a/b.txt", true},      {"a/../b", true},        {"./x", true},        {"a/./b/", true},
      {"../evil", false},     {"/etc/evil", false},    {"a/../../x", false}, {"..", false},
      {"C:/x", false},        {"c:x", false},          {"..\\evil", true},   {std::string("a\0b", 3), false},
      {"a//b", true},         {"a/b/../../c", true},   {"dir/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_relative_name(c.name), c.safe) << c.name;
}

// No expected values are written down: the check must agree with comparing the normalized name to
// its input, so a change to one function has to be matched in the other.
TEST(SafePathTest, NormalSpellingIsTheNameItself) {
  const std::string names[] = {"a/b.txt", "a", "a/../b", "./x", "a/./b", "dir/", "a//b", "/a", "..", "a/.", "x..y/z"};
  for (const std::string& name : names) {
    EXPECT_EQ(is_normalized_relative_name(name), normalized_relative_name(name) == name) << name;
  }
}

// Stricter than is_safe_relative_name: a/../b passes there but is refused here. Empty and "."
// parts are dropped, turning a//b/ into a/b, and a name of which nothing remains, such as ././,
// gives no path.
TEST(SafePathTest, TarPathRebuild) {
  struct Case {
    const char* name;
    std::optional<std::string> rebuilt;
  };
  const Case cases[] = {{"./bin/talvex", "bin/talvex"}, {"bin/../../x", std::nullopt}, {"a/../b", std::nullopt},
                        {"/abs", std::nullopt},         {"././", std::nullopt},         {"a//b/", "a/b"},
                        {"D:/x", std::nullopt},         {"x", "x"}};
  for (const auto& c : cases) EXPECT_EQ(rebuild_relative_path(c.name), c.rebuilt) << c.name;
}

TEST(SafePathTest, ProtectedUserConfig) {
  struct Case {
    std::string path;
    bool protected_entry;
  };
  // The last component decides once "." and ".." are resolved, so client.toml/. is still protected
  // and client.toml/.. is not. The \xff literal is split because the hex escape would otherwise
  // take the c of client as another digit.
  const Case cases[] = {{"client.toml", true},   {"Client.TOML", true},     {"cfg/client.toml", true},
                        {"cfg/client.toml/", true}, {"client.toml.bak", false}, {"xclient.toml", false},
                        {"client.toml/..", false}, {"", false},              {"cfg/\xff" "client.toml", false},
                        {"client.toml/.", true}};
  for (const auto& c : cases) EXPECT_EQ(is_protected_user_config_entry(c.path), c.protected_entry) << c.path;
}

TEST(CacheBustTest, AppendsFirstEightCharacters) {
  EXPECT_EQ(append_cache_bust_query("http://h/minimap.zip", "3fa29c01deadbeef"), "http://h/minimap.zip?v=3fa29c01");
  EXPECT_EQ(append_cache_bust_query("http://h/m.zip?a=1", "3fa29c01deadbeef"), "http://h/m.zip?a=1&v=3fa29c01");
  EXPECT_EQ(append_cache_bust_query("http://h/m.zip", "abc"), "http://h/m.zip?v=abc");
  EXPECT_EQ(append_cache_bust_query("http://h/m.zip?", ""), "http://h/m.zip?");
  // Each é is two bytes in UTF-8, so the eight kept are 16 bytes; a cut at eight bytes would keep
  // only four.
  EXPECT_EQ(append_cache_bust_query("u", "ééééééééé"), "u?v=éééééééé");  // characters, not bytes
}

VerifiedDownload package(std::uint64_t size) {
  ReleaseTarget r{"g.zip", "http://h/g.zip", "ab", size};
  return game_package_download(r);
}

TEST(ChunkProgressTest, MessageParamsAndPercent) {
  const std::uint64_t total = 50ull * 1048576;
  // A quarter of the total is 13107200 bytes, or 12.5 MB of 1048576 bytes each; text, percentage
  // and params must all agree on it.
  const PatchProgress p = build_chunk_progress(package(total), total / 4, total);
  EXPECT_EQ(p.message, "Downloading: 12.5 MB / 50.0 MB (25%)");
  EXPECT_EQ(p.progress_pct, 25.0f);
  EXPECT_EQ(p.status, "downloading");
  EXPECT_EQ(p.phase_key, "downloading_package_progress");
  EXPECT_EQ(p.current_file, "g.zip");
  EXPECT_EQ(p.params, (ProgressParams{{"downloadedMb", "12.5"}, {"percent", "25"}, {"totalMb", "50.0"}}));
  EXPECT_FALSE(p.error_code.has_value());

  ModuleTarget minimap;
  minimap.zip_url = "http://h/minimap.zip";
  const VerifiedDownload m = minimap_package_download(minimap, "");
  EXPECT_EQ(m.expected_size, 26000000u);
  // The minimap moves the bar only from 95 to 98, as 95 + 3 * ratio, so half gives 96.5. The ratio
  // is capped at 1, which holds this case at 98 and 100%, while the MB figures show the real
  // counts.
  const PatchProgress over = build_chunk_progress(m, 30000000, 26000000);  // more than the total arrived
  EXPECT_EQ(over.progress_pct, 98.0f);
  EXPECT_EQ(over.message, "Downloading minimap: 28.6 MB / 24.8 MB (100%)");
  EXPECT_EQ(build_chunk_progress(m, 0, 0).progress_pct, 95.0f);  // no total: ratio 0
  const PatchProgress half = build_chunk_progress(m, 13000000, 26000000);
  EXPECT_FLOAT_EQ(half.progress_pct, 96.5f);
}

TEST(VerifiedDownloadTest, ContinuedOnlyWhenTheRealSizeIsKnown) {
  EXPECT_TRUE(package(1000).resumable);
  ModuleTarget minimap;
  minimap.zip_url = "http://h/minimap.zip";
  minimap.sha256 = std::string(64, 'a');
  EXPECT_FALSE(minimap_package_download(minimap, "aaaa").resumable);  // 26000000 is an estimate only
  // The size is all that changes, so it alone replaces the estimate and turns resumable on.
  minimap.size_bytes = 4096;
  const VerifiedDownload sized = minimap_package_download(minimap, "aaaa");
  EXPECT_TRUE(sized.resumable);
  EXPECT_EQ(sized.expected_size, 4096u);
}

TEST(ProgressThrottleTest, ReportsAtTheTotalAndOncePerInterval) {
  using namespace std::chrono_literals;
  const auto t0 = ProgressThrottle::Clock::time_point{} + 1h;
  ProgressThrottle throttle(100, t0);
  EXPECT_FALSE(throttle.on_chunk(10, t0 + 10ms));
  EXPECT_TRUE(throttle.needs_final_report());
  EXPECT_TRUE(throttle.on_chunk(10, t0 + 50ms));   // 50 ms since the start
  EXPECT_FALSE(throttle.on_chunk(10, t0 + 99ms));  // 49 ms since the last report
  EXPECT_TRUE(throttle.on_chunk(70, t0 + 100ms));  // reaches the total
  // The chunk that brought the count to 10 + 10 + 10 + 70 = 100 was itself reported, so no closing
  // record is owed.
  EXPECT_FALSE(throttle.needs_final_report());
  EXPECT_TRUE(throttle.on_chunk(5, t0 + 101ms));   // beyond the total every chunk reports
  EXPECT_EQ(throttle.received(), 105u);

  ProgressThrottle unknown(0, t0);  // a zero total never counts as reached
  EXPECT_FALSE(unknown.on_chunk(1, t0 + 1ms));
  ProgressThrottle empty(10, t0);
  EXPECT_FALSE(empty.needs_final_report());  // no bytes, no final record
}

}  // namespace
}  // namespace patcher
