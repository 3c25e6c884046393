// Which catalog entries need fetching.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "core/crypto.hpp"
#include "patcher/check/verify_index.hpp"
#include "patcher/files/blocking.hpp"
#include "patcher/modules/modules.hpp"
#include "refused_calls.hpp"
#include "support.hpp"

namespace patcher {
namespace {

using patcher_test::read_text;
using patcher_test::run;
using patcher_test::TempDir;
using patcher_test::test_runtime;
using patcher_test::write_text;

// A catalog of `n` current sprites in folders of 500, large enough to be read in parts.
void write_current_sprites(const fs::path& assets, std::size_t n) {
  std::string catalog = "[";
  for (std::size_t i = 0; i < n; ++i) {
    const std::string name = "s/" + std::to_string(i / 500) + "/sprite-" + std::to_string(i) + ".png";
    const std::string body = "body-" + std::to_string(i);
    write_text(assets / name, body);
    catalog += R"({"type":"sprite","file":")" + name + R"(","size_bytes":)" + std::to_string(body.size()) +
               R"(,"sha256":")" + core::sha256_hex(body) + R"("},)";
  }
  catalog.back() = ']';
  write_text(assets / "catalog-content.json", catalog);
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

std::vector<std::string> outdated_files(const fs::path& assets) {
  auto entries = run(get_outdated_sprite_entries(test_runtime(), assets, assets / "catalog-content.json"));
  EXPECT_TRUE(entries.ok()) << (entries.ok() ? "" : entries.error().display());
  std::vector<std::string> files;
  if (entries.ok()) {
    for (const auto& e : *entries) files.push_back(e.file);
  }
  return files;
}

TEST(OutdatedSpritesTest, ChecksEachKeptEntryInCatalogOrder) {
  TempDir dir;
  const fs::path assets = dir / "assets";
  const std::string good = "sprite-bytes";
  const std::string good_hash = core::sha256_hex(good);
  std::string upper_hash = good_hash;
  for (auto& c : upper_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const char* name : {"s/current.png", "s/upper.png", "s/wrong-size.png", "s/wrong-hash.png", "s/no-checks.png",
                           "s/Capital.png", "s/blank-hash.png"}) {
    write_text(assets / name, good);
  }
  write_text(assets / "s/empty.png", "");
  write_text(assets / "catalog-content.json", R"([
    {"type":"appearances","file":"appearances.dat"},
    {"type":"sprite","file":"s/missing.png","size_bytes":12},
    {"type":"sprite","file":"s/current.png","size_bytes":12,"sha256":")" + good_hash + R"("},
    {"type":"sprite","file":"s/upper.png","size":12,"sha256":" )" + upper_hash + R"( "},
    {"type":"sprite","file":"s/wrong-size.png","size_bytes":13,"sha256":")" + good_hash + R"("},
    {"type":"sprite","file":"s/wrong-hash.png","sha256":"00"},
    {"type":"sprite","file":"s/empty.png"},
    {"type":"sprite","file":"s/no-checks.png"},
    {"type":"Sprite","file":"s/Capital-missing.png"},
    {"type":"sprite","file":""},
    {"type":"sprite","file":"s/blank-hash.png","sha256":"   "}
  ])");
  EXPECT_EQ(outdated_files(assets),
            (std::vector<std::string>{"s/missing.png", "s/wrong-size.png", "s/wrong-hash.png", "s/empty.png"}));
}

TEST(OutdatedSpritesTest, UnsafeFilesAreNeverLookedAt) {
  TempDir dir;
  const fs::path assets = dir / "assets";
  write_text(dir / "outside.bin", "outside");  // would be outdated (wrong size) if it were checked
  write_text(assets / "catalog-content.json", R"([
    {"type":"sprite","file":"../outside.bin","size_bytes":1},
    {"type":"sprite","file":")" + (dir / "outside.bin").string() + R"(","size_bytes":1},
    {"type":"sprite","file":"C:/outside.bin"},
    {"type":"sprite","file":"a/../../outside.bin","size_bytes":1},
    {"type":"sprite","file":"a/../inside.bin"}
  ])");
  EXPECT_EQ(outdated_files(assets), std::vector<std::string>{"a/../inside.bin"});
}

TEST(OutdatedSpritesTest, EntriesForOneFileAreFetchedOnce) {
  TempDir dir;
  const fs::path assets = dir / "assets";
  std::string catalog = "[";
  for (int i = 0; i < 200; ++i) catalog += R"({"type":"sprite","file":"one.png","size_bytes":1},)";
  catalog += R"({"type":"sprite","file":"x/../one.png"},{"type":"sprite","file":"./one.png"},)";
  catalog += R"({"type":"sprite","file":"s//two.png"},{"type":"sprite","file":"s/two.png"}])";
  write_text(assets / "catalog-content.json", catalog);
  EXPECT_EQ(outdated_files(assets), (std::vector<std::string>{"one.png", "s//two.png"}));
}

// The names of the files in `folder` opened while `work` runs.
template <class Work>
std::multiset<std::string> opened_during(const fs::path& folder, const Work& work) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_GE(::inotify_add_watch(fd, folder.c_str(), IN_OPEN), 0);
  work();
  std::multiset<std::string> names;
  alignas(inotify_event) char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if (event->len > 0) names.insert(event->name);
      at += sizeof(inotify_event) + event->len;
    }
  }
  ::close(fd);
  return names;
}

// The update check saves nothing, but keeps what it hashed with the index in memory: the update
// run's check after it reads no file again and saves the index. An index another writer replaced
// in between is loaded afresh rather than overwritten with the memory's older view.
TEST(OutdatedSpritesTest, TheIndexInMemoryCarriesHashesFromTheUpdateCheckToTheRun) {
  TempDir dir;
  const fs::path assets = dir / "assets";
  const fs::path index_file = dir / ".verify_index";
  for (const char* name : {"a.png", "b.png"}) write_text(assets / "s" / name, name);
  write_text(assets / "catalog-content.json",
             R"([{"type":"sprite","file":"s/a.png","sha256":")" + core::sha256_hex("a.png") +
                 R"("},{"type":"sprite","file":"s/b.png","sha256":")" + core::sha256_hex("b.png") + R"("}])");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // into a later tick of the file system clock
  VerifyIndexMemory memory;
  auto check = [&](bool save) {
    SpriteCheckOptions options{.indexes = &memory, .read_index = true, .write_index = save};
    auto outdated = run(get_outdated_sprite_entries(test_runtime(), assets, assets / "catalog-content.json", options));
    EXPECT_TRUE(outdated.ok());
    return outdated.ok() ? outdated->size() : 99u;
  };

  EXPECT_EQ(opened_during(assets / "s", [&] { EXPECT_EQ(check(false), 0u); }),
            (std::multiset<std::string>{"a.png", "b.png"}));
  EXPECT_FALSE(fs::exists(index_file));
  EXPECT_EQ(opened_during(assets / "s", [&] { EXPECT_EQ(check(true), 0u); }), std::multiset<std::string>{});
  auto saved = VerifyIndex::parse(read_text(index_file));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->size(), 2u);
  EXPECT_EQ(saved->trusted_digest("assets/s/a.png", *stamp_of(assets / "s/a.png")),
            std::optional<std::string_view>(core::sha256_hex("a.png")));

  // Held again after a check that changed nothing; then the install records a file of its own.
  EXPECT_EQ(check(false), 0u);
  write_text(dir / "talvex", "client");
  ASSERT_TRUE(record_written_files(dir.path(), {{"talvex", *stamp_of(dir / "talvex"), core::sha256_hex("client")}}).ok());
  fs::remove(assets / "s/b.png");
  EXPECT_EQ(check(true), 1u);
  saved = VerifyIndex::parse(read_text(index_file));
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->has_entry("talvex"));
  EXPECT_TRUE(saved->has_entry("assets/s/a.png"));
  EXPECT_FALSE(saved->has_entry("assets/s/b.png"));
}

TEST(OutdatedSpritesTest, ManyEntriesKeepOrderAcrossWorkers) {
  TempDir dir;
  const fs::path assets = dir / "assets";
  std::string catalog = "[";
  std::vector<std::string> expected;
  for (int i = 0; i < 500; ++i) {
    const std::string name = "s/" + std::to_string(i) + ".png";
    const std::string body = "body-" + std::to_string(i);
    write_text(assets / name, body);
    const bool stale = i % 7 == 3;
    if (stale) expected.push_back(name);
    catalog += std::string(i ? "," : "") + R"({"type":"sprite","file":")" + name + R"(","sha256":")" +
               (stale ? core::sha256_hex("other") : core::sha256_hex(body)) + R"("})";
  }
  write_text(assets / "catalog-content.json", catalog + "]");
  EXPECT_EQ(outdated_files(assets), expected);
}

// A large catalog is read in parts and its files checked by all the parts' threads together: the
// outcome is the same as for a small one. Stale files in every part, entries for one file in
// different parts (the first wins), unsafe names and other types; progress ends at the count of
// files kept; the next check, through the verify index, agrees; a file that cannot be read
// anywhere fails the whole check.
TEST(OutdatedSpritesTest, LargeCatalogsReadInPartsAnswerAsSmallOnes) {
  TempDir dir;
  const fs::path assets = dir / "assets";
  const std::size_t n = 3000;  // some 400 kB of catalog
  std::string catalog = "[";
  std::vector<std::string> expected;
  auto entry = [](const std::string& file, const std::string& sha256) {
    return R"({"type":"sprite","file":")" + file + R"(","size_bytes":10,"sha256":")" + sha256 + R"(","spritetype":1},)";
  };
  for (std::size_t i = 0; i < n; ++i) {
    const std::string name = "s/" + std::to_string(i / 500) + "/sprite-" + std::to_string(i) + ".png";
    const std::string body = "body-" + std::to_string(100000 + i).substr(1);  // 10 bytes
    write_text(assets / name, body);
    const bool stale = i % 101 == 7;
    if (stale) expected.push_back(name);
    catalog += entry(name, core::sha256_hex(stale ? "other" : body));
    if (i % 997 == 5) catalog += R"({"type":"sprite","file":"../outside.png"},{"type":"appearances","file":"a.dat"},)";
  }
  // Named again near the end with other digests: the first entries, current and stale, decide.
  catalog += entry("s/0/sprite-1.png", core::sha256_hex("other")) + entry("./s/0/sprite-7.png", core::sha256_hex("body-00007"));
  catalog.back() = ']';
  write_text(assets / "catalog-content.json", catalog);

  std::vector<PatchProgress> records;
  const ProgressSink sink = [&records](PatchProgress p) { records.push_back(std::move(p)); };
  auto first = run(get_outdated_sprite_entries(test_runtime(), assets, assets / "catalog-content.json",
                                               {.read_index = true, .write_index = true, .progress = &sink}));
  ASSERT_TRUE(first.ok()) << first.error().display();
  std::vector<std::string> files;
  for (const auto& e : *first) files.push_back(e.file);
  EXPECT_EQ(files, expected);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().params->at("current"), std::to_string(n));
  EXPECT_EQ(records.back().params->at("total"), std::to_string(n));

  // The index now vouches for every kept file; a file rewritten since (same size, other bytes) is
  // read again and found stale.
  const auto index = VerifyIndex::load(dir.path());
  EXPECT_EQ(index.size(), n);
  write_text(assets / "s/3/sprite-1500.png", "body-0150x");
  auto again = run(get_outdated_sprite_entries(test_runtime(), assets, assets / "catalog-content.json",
                                               {.read_index = true, .write_index = true}));
  ASSERT_TRUE(again.ok());
  files.clear();
  for (const auto& e : *again) files.push_back(e.file);
  expected.insert(std::lower_bound(expected.begin(), expected.end(), std::string("s/3/sprite-1500.png"),
                                   [](const std::string& a, const std::string& b) {
                                     return std::stoi(a.substr(a.rfind('-') + 1)) < std::stoi(b.substr(b.rfind('-') + 1));
                                   }),
                  "s/3/sprite-1500.png");
  EXPECT_EQ(files, expected);
  EXPECT_EQ(VerifyIndex::load(dir.path()).size(), n);

  fs::remove(assets / "s/5/sprite-2999.png");
  fs::create_directories(assets / "s/5/sprite-2999.png");  // the last file: a folder that cannot be hashed
  auto failed = run(get_outdated_sprite_entries(test_runtime(), assets, assets / "catalog-content.json"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code(), "io_error");
}

TEST(OutdatedSpritesTest, CatalogProblems) {
  TempDir dir;
  const fs::path assets = dir / "assets";
  fs::create_directories(assets);
  EXPECT_TRUE(outdated_files(assets).empty());  // no catalog: nothing to fetch

  write_text(assets / "catalog-content.json", R"([{"type":"sprite"}])");
  auto bad = run(get_outdated_sprite_entries(test_runtime(), assets, assets / "catalog-content.json"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code(), "extraction_error");
  EXPECT_EQ(bad.error().text().rfind("Failed to parse catalog-content.json: ", 0), 0u) << bad.error().text();

  fs::remove(assets / "catalog-content.json");
  fs::create_directories(assets / "catalog-content.json");  // exists, but cannot be read
  auto unreadable = run(get_outdated_sprite_entries(test_runtime(), assets, assets / "catalog-content.json"));
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().code(), "io_error");

  // A catalog larger than any fetched body could be is not read (a sparse file: no disk used).
  write_text(assets / "huge.json", "[]");
  fs::resize_file(assets / "huge.json", (64ull << 20) + 1);
  auto huge = run(get_outdated_sprite_entries(test_runtime(), assets, assets / "huge.json"));
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().code(), "io_error");
  EXPECT_EQ(huge.error().text(), "File too large");

  write_text(assets / "c2.json", R"([{"type":"sprite","file":"dir","sha256":"00"}])");
  fs::create_directories(assets / "dir");  // hashing a folder fails: the whole scan fails
  auto hash_failure = run(get_outdated_sprite_entries(test_runtime(), assets, assets / "c2.json"));
  ASSERT_FALSE(hash_failure.ok());
  EXPECT_EQ(hash_failure.error().code(), "io_error");
}

TEST(OutdatedSpritesTest, LargeChecksLeaveNoDescriptorOpen) {
  TempDir dir;
  write_current_sprites(dir / "assets", 6000);
  const SpriteCheckOptions options{.read_index = true, .write_index = true};
  const auto check = [&] {
    auto outdated = run(get_outdated_sprite_entries(test_runtime(), dir / "assets", dir / "assets/catalog-content.json", options));
    ASSERT_TRUE(outdated.ok()) << outdated.error().display();
    EXPECT_TRUE(outdated->empty());
  };
  check();  // the runtime's threads are all started now
  const std::size_t before = open_descriptors();
  for (int i = 0; i < 20; ++i) check();
  EXPECT_EQ(open_descriptors(), before);
}

// Where a file's descriptor cannot be linked itself (older kernels refuse that to users), the
// index written by checking threads still gets its name.
TEST(OutdatedSpritesTest, IndexIsSavedWhereDescriptorsCannotBeLinkedDirectly) {
  TempDir dir;
  write_current_sprites(dir / "assets", 3000);
  const std::string outcome = patcher_test::run_unprivileged(
      [&]() -> std::string {
        if (!patcher_test::refuse_descriptor_links()) return "cannot refuse linkat";
        runtime::Runtime rt(2, 4);
        auto outdated = rt.block_on(get_outdated_sprite_entries(rt, dir / "assets", dir / "assets/catalog-content.json",
                                                                {.read_index = true, .write_index = true}));
        if (!outdated) return outdated.error().display();
        return std::to_string(outdated->size()) + " outdated, " + std::to_string(VerifyIndex::load(dir.path()).size()) +
               " in the index";
      },
      dir.path());
  if (outcome == "cannot refuse linkat") GTEST_SKIP() << "system calls cannot be filtered here";
  EXPECT_EQ(outcome, "0 outdated, 3000 in the index");
}

TEST(MapBlockingTest, WorkThatThrowsFailsTheWholeCall) {
  auto squares = run(map_blocking_async<int>(test_runtime(), 100, 8, [](std::size_t i) { return static_cast<int>(i * i); }));
  ASSERT_TRUE(squares.ok());
  EXPECT_EQ(squares->size(), 100u);
  EXPECT_EQ((*squares)[99], 9801);
  auto failed = run(map_blocking_async<int>(test_runtime(), 100, 8, [](std::size_t i) -> int {
    if (i == 42) throw std::runtime_error("disk vanished");
    return 0;
  }));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "I/O error: background task failed: disk vanished");
}

}  // namespace
}  // namespace patcher
