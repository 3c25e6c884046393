// Update runs through `start_game_update` and `check_game_update_needed` against the stack's
// nginx CDN: fresh installs, current and repaired installations, changed releases, and the errors
// a run can end with.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include "harness.hpp"
#include "patcher/check/verify_index.hpp"
#include "small_file_system.hpp"

namespace patcher_it {
namespace {

using talvex::testing::shared_stack;

// Counts the sprite entries of a catalog file, the number of progress records a fresh install must
// produce. The file has to be a JSON array whose entries all carry `type`: the loop sees them as
// const, and a const lookup of an absent key is undefined rather than null.
std::size_t sprite_count(const fs::path& catalog) {
  std::size_t n = 0;
  for (const auto& entry : read_json(catalog)) n += entry["type"] == "sprite" ? 1 : 0;
  return n;
}

// Checks an installation against the manifest it was installed from, file by file.
// The phase keys of a run without the file check's progress records, whose number depends on
// how fast the check goes.
std::vector<std::string> phases_beside_file_check(const UpdateRun& run) {
  // Works on a copy, so the run keeps its complete record list for later checks. std::erase drops
  // each match, so any number of file check records shrinks to nothing and the remaining keys can
  // be compared as an exact list.
  std::vector<std::string> keys = run.phase_keys();
  std::erase(keys, "verifying_files_progress");
  return keys;
}

// Reads the sprite list from the installed catalog itself, while the markers and version come from
// the manifest passed in. The ASSERT inside ends just this helper; the calling test goes on, so a
// caller that depends on a complete installation has to check for that itself.
void expect_installed(const fs::path& dir, const json& manifest) {
  const json& release = manifest["releases"]["macos-arm64"];
  EXPECT_EQ(read_file(dir / ".current_version"), release["sha256"].get<std::string>());
  const json record = read_json(dir / "version.json");
  // The whole object is compared, so an additional key in version.json fails here just as a
  // missing one does.
  EXPECT_EQ(record, (json{{"game_version", manifest["game_version"]}, {"sha256", release["sha256"]},
                          {"tag", manifest["tag"]}}));
  EXPECT_EQ(fs::status(dir / "talvex").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  const fs::path assets = dir / "assets";
  for (const auto& entry : read_json(assets / "catalog-content.json")) {
    // Other entry types are passed over because only sprites are required here to have a file and
    // a digest in the catalog.
    if (entry["type"] != "sprite") continue;
    const fs::path file = assets / entry["file"].get<std::string>();
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(sha256_of_file(file), entry["sha256"].get<std::string>()) << file;
  }
  // Each module has its own marker holding the manifest's digest as bare text. The comparison is
  // exact, so a trailing newline or a trimmed value in a marker would fail.
  const json& modules = manifest["modules"];
  EXPECT_EQ(read_file(assets / ".sprites_version"), modules["sprites"]["sha256"].get<std::string>());
  EXPECT_EQ(read_file(assets / "minimap/hd/.minimap_version"), modules["minimap"]["sha256"].get<std::string>());
  EXPECT_EQ(read_file(assets / "locales/.locales_version"), modules["locales"]["sha256"].get<std::string>());
  EXPECT_FALSE(fs::is_empty(assets / "minimap/hd/chunks"));
  EXPECT_TRUE(fs::exists(assets / "minimap/hd/catalog-minimap.json"));
  for (const char* locale : {"en-US.toml", "pt-BR.toml", "es-ES.toml"}) EXPECT_TRUE(fs::exists(assets / "locales" / locale));
  // A finished installation keeps no partial download. Comparing with an empty list, rather than
  // testing for emptiness, prints the names of the leftovers on failure.
  EXPECT_EQ(temp_files(dir), std::vector<std::string>{});
}

// The records of a successful fresh install, in order.
void expect_install_records(const UpdateRun& run, const json& manifest, std::size_t sprites) {
  // Follows the phases through the run: the manifest check, the package from its first record to
  // unpacking, then sprites, minimap and locales. The two ASSERTs on emptiness guard the front()
  // and back() calls after them, which are undefined on an empty vector.
  const json& release = manifest["releases"]["macos-arm64"];
  ASSERT_FALSE(run.records.empty());
  EXPECT_EQ(run.records.front(), (json{{"status", "checking"}, {"progress_pct", 0.0}, {"downloaded_bytes", 0},
                                       {"total_bytes", 0}, {"current_file", "manifest.json"},
                                       {"message", "Checking server for updates..."}, {"phase_key", "checking_updates"}}));
  EXPECT_EQ(run.records.back()["phase_key"], "update_complete");
  EXPECT_EQ(run.records.back()["message"], "Update completed successfully (v" + manifest["game_version"].get<std::string>() + ")!");
  EXPECT_EQ(run.records.back()["total_bytes"], release["size_bytes"]);
  EXPECT_EQ(run.with_phase("error").size(), 0u);

  const auto start = run.with_phase("downloading_file");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["params"], (json{{"file", release["file_name"]}}));
  const auto chunks = run.with_phase("downloading_package_progress");
  ASSERT_FALSE(chunks.empty());
  // The last byte record must arrive at the full size and 100 percent, even if records in between
  // are thinned out by time.
  EXPECT_EQ(chunks.back()["downloaded_bytes"], release["size_bytes"]);
  EXPECT_EQ(chunks.back()["progress_pct"], 100.0);
  EXPECT_EQ(run.with_phase("verifying_sha256").size(), 1u);
  EXPECT_EQ(run.with_phase("extracting_game_files").size(), 1u);

  const auto sprite_records = run.with_phase("downloading_sprites_progress");
  // Must be an ASSERT: the loop indexes up to `sprites`, and a shorter list would be read past its
  // end.
  ASSERT_EQ(sprite_records.size(), sprites);
  for (std::size_t i = 0; i < sprites; ++i) {
    // In this phase the byte fields carry a count of files. With 5 sprites the records read 1 of
    // 5, 2 of 5 and so on up to 5 of 5, without gaps or repeats, even if the files themselves
    // finish in another order.
    EXPECT_EQ(sprite_records[i]["downloaded_bytes"], i + 1);
    EXPECT_EQ(sprite_records[i]["total_bytes"], sprites);
  }
  // Sprites end at 98 percent, leaving the rest of the bar to the steps after them. The number is
  // a double in the record but a string in `params`, and both forms are checked.
  EXPECT_EQ(sprite_records.back()["progress_pct"], 98.0);
  EXPECT_EQ(sprite_records.back()["params"]["percent"], "98");
  EXPECT_EQ(run.with_phase("extracting_minimap").size(), 1u);
  EXPECT_EQ(run.with_phase("downloading_locale_catalog").size(), 3u);

  // Every record drives the indicator; the end removes it and asks for attention once.
  ASSERT_GE(run.window_ops.size(), run.records.size() + 2);
  EXPECT_EQ(run.window_ops.front(), "progress indeterminate");
  EXPECT_EQ(run.window_ops[run.window_ops.size() - 2], "progress none");
  EXPECT_EQ(run.window_ops.back(), "attention informational");
}

// Holds one Launcher for a whole test suite, so anything it remembers between commands carries
// over from test to test. The pointer is a single static shared with the derived fixtures; that
// works because gtest runs suites one after another and each one creates and deletes the Launcher
// in its own set-up and tear-down.
class PatcherUpdateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { launcher_ = new Launcher(); }
  static void TearDownTestSuite() { delete launcher_; }
  static Launcher& launcher() { return *launcher_; }
  static std::string live_url() { return shared_stack().info()["releases"]["live"]["manifestUrl"]; }
  // A fresh folder with the live release installed in it.
  static fs::path install_live(const std::string& name) {
    // Each caller passes its own name, which keeps the tests' installations apart. A failed
    // install is reported but the path is still returned, because gtest's ASSERT macros cannot be
    // used in a function that returns a value.
    const fs::path dir = fresh_dir(name);
    const UpdateRun run = launcher().start_game_update(live_url(), dir);
    EXPECT_TRUE(run.ok) << run.error;
    return dir;
  }
  static inline Launcher* launcher_ = nullptr;
};

// Runs the same checks for two channels of the stack, each into its own folder, so both package
// forms have to end in the same installed state and the same sequence of records.
TEST_F(PatcherUpdateTest, FreshInstallFromZipAndTarGz) {
  auto& stack = shared_stack();
  for (const std::string channel : {"live", "test"}) {
    SCOPED_TRACE(channel);
    const json manifest = stack_manifest(stack, channel);
    const fs::path dir = fresh_dir("fresh-" + channel);
    const UpdateRun run = launcher().start_game_update(stack.info()["releases"][channel]["manifestUrl"], dir);
    ASSERT_TRUE(run.ok) << run.error;
    // The value tells whether the run changed anything: true here, and false when the installation
    // was already current.
    EXPECT_EQ(run.value, true);
    expect_installed(dir, manifest);
    EXPECT_FALSE(fs::exists(dir / "client.toml"));  // the packaged defaults are never unpacked
    // The expected number comes from the catalog on the CDN, not from the installed copy, so a
    // catalog cut short during installation could not lower the expectation along with the result.
    const fs::path catalog = cdn_file(stack, manifest["modules"]["sprites"]["catalog_url"]);
    expect_install_records(run, manifest, sprite_count(catalog));
  }
}

TEST_F(PatcherUpdateTest, CurrentInstallationReportsUpToDateOnly) {
  auto& stack = shared_stack();
  const json manifest = stack_manifest(stack, "live");
  const std::string url = live_url();
  const fs::path dir = install_live("current");
  // Times are taken before any further command. Equal times afterwards show that neither the
  // program nor the markers were written again, which a comparison of contents could not tell.
  const auto before = fs::last_write_time(dir / "talvex");
  const auto markers_before = std::pair{fs::last_write_time(dir / ".current_version"), fs::last_write_time(dir / "version.json")};

  // The check runs first and must agree with the update run that follows: nothing needed, then
  // nothing done.
  const UpdateRun check = launcher().check_game_update_needed(url, dir);
  ASSERT_TRUE(check.ok) << check.error;
  EXPECT_EQ(check.value, false);
  EXPECT_TRUE(check.records.empty());  // checking reports nothing

  const UpdateRun run = launcher().start_game_update(url, dir);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.value, false);
  EXPECT_EQ(phases_beside_file_check(run), (std::vector<std::string>{"checking_updates", "up_to_date"}));
  // The check names the file it is at and counts the files; its last record has them all done.
  const auto checked = run.with_phase("verifying_files_progress");
  ASSERT_FALSE(checked.empty());
  EXPECT_EQ(checked.back()["status"], "checking");
  // The counts in `params` are strings, hence to_string. The total is that of the installed
  // catalog's sprites, so other catalog entries must not be counted as files to check.
  EXPECT_EQ(checked.back()["params"]["total"], std::to_string(sprite_count(dir / "assets/catalog-content.json")));
  EXPECT_EQ(checked.back()["params"]["current"], checked.back()["params"]["total"]);
  EXPECT_EQ(checked.back()["current_file"], checked.back()["params"]["file"]);
  EXPECT_TRUE(fs::is_regular_file(dir / "assets" / checked.back()["current_file"].get<std::string>()));
  const json& release = manifest["releases"]["macos-arm64"];
  EXPECT_EQ(run.records.back(), (json{{"status", "ready"}, {"progress_pct", 100.0}, {"downloaded_bytes", release["size_bytes"]},
                                  {"total_bytes", release["size_bytes"]}, {"current_file", ""},
                                  {"message", "Game up to date (v1.0.0)!"}, {"phase_key", "up_to_date"},
                                  {"params", {{"version", "1.0.0"}}}}));
  // The indicator is set once for each record, and the number of file check records varies with
  // speed. std::unique folds neighbouring repeats, so indeterminate, indeterminate, none becomes
  // indeterminate, none; an indicator that came back after being removed would still show as a
  // third element.
  std::vector<std::string> window_ops = run.window_ops;
  window_ops.erase(std::unique(window_ops.begin(), window_ops.end()), window_ops.end());
  EXPECT_EQ(window_ops, (std::vector<std::string>{"progress indeterminate", "progress none"}));
  EXPECT_EQ(fs::last_write_time(dir / "talvex"), before);
  // Markers that already say what the run would write are not written again.
  EXPECT_EQ(std::pair(fs::last_write_time(dir / ".current_version"), fs::last_write_time(dir / "version.json")),
            markers_before);
  expect_installed(dir, manifest);
}

// Sets up three kinds of change before the repair: a sprite with wrong content, a missing program
// and a file belonging to the player. The first two must be put right and the third must survive.
TEST_F(PatcherUpdateTest, RepairRefetchesEverything) {
  auto& stack = shared_stack();
  const json manifest = stack_manifest(stack, "live");
  const std::string url = live_url();
  const fs::path dir = install_live("repair");
  const fs::path assets = dir / "assets";
  const json catalog = read_json(assets / "catalog-content.json");
  // Relies on entry 1 of the published catalog being a sprite; a change to the order of the
  // generated catalog would break this test and the others that index it.
  const std::string some_sprite = catalog[1]["file"];
  write_file(assets / some_sprite, "damaged");  // same markers, wrong content
  fs::remove(dir / "talvex");
  write_file(dir / "client.toml", "player settings");

  const UpdateRun run = launcher().start_game_update(url, dir, true);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.value, true);
  EXPECT_EQ(run.records.front()["phase_key"], "preparing_repair");
  EXPECT_EQ(run.records.front()["message"], "Preparing full file verification and repair...");
  // A repair fetches the package, appearances, catalog, minimap and locales again even though
  // their markers match. Sprites are the exception: each is checked against its digest and just
  // the bad one is downloaded.
  EXPECT_EQ(run.with_phase("downloading_file").size(), 1u);
  EXPECT_EQ(run.with_phase("downloading_appearances").size(), 1u);
  EXPECT_EQ(run.with_phase("downloading_sprite_catalog").size(), 1u);
  EXPECT_EQ(run.with_phase("downloading_sprites_progress").size(), 1u);  // only the damaged sprite
  EXPECT_EQ(run.with_phase("downloading_minimap").size(), 1u);
  EXPECT_EQ(run.with_phase("downloading_locale_catalog").size(), 3u);
  EXPECT_EQ(read_file(dir / "client.toml"), "player settings");
  expect_installed(dir, manifest);
}

TEST_F(PatcherUpdateTest, RepairRehashesFilesThisProcessHashedBefore) {
  const std::string url = live_url();
  const fs::path dir = install_live("repair-rehash");
  const fs::path assets = dir / "assets";
  const json catalog = read_json(assets / "catalog-content.json");
  const fs::path sprite = assets / catalog[1]["file"].get<std::string>();
  // This check must come before the damage. It gives the process a chance to remember the sprite's
  // good digest, which is what the repair must not rely on.
  ASSERT_TRUE(launcher().check_game_update_needed(url, dir).ok);  // every sprite hashed once now

  // Damage that keeps size and modification time: only reading the bytes again finds it.
  const auto modified = fs::last_write_time(sprite);
  std::string bytes = read_file(sprite);
  ASSERT_FALSE(bytes.empty());
  // XOR with a nonzero value changes the byte whatever it was, so the content is certain to differ
  // while the length stays the same.
  bytes[0] = static_cast<char>(bytes[0] ^ 0x5a);
  write_file(sprite, bytes);
  // Has to follow the write, which sets a new modification time of its own.
  fs::last_write_time(sprite, modified);

  const UpdateRun repair = launcher().start_game_update(url, dir, true);
  ASSERT_TRUE(repair.ok) << repair.error;
  EXPECT_EQ(repair.with_phase("downloading_sprites_progress").size(), 1u);
  // `bytes` holds the damaged content by now, so inequality means the file was replaced. With
  // EXPECT_TRUE a failure does not print the binary contents.
  EXPECT_TRUE(read_file(sprite) != bytes) << "the damaged sprite is still in place";
}

// The markers still match the manifest, so the package must be left alone while two sprites are
// fetched: one whose file is gone and one whose file is empty.
TEST_F(PatcherUpdateTest, MissingSpriteSkipsThePackage) {
  auto& stack = shared_stack();
  const std::string url = live_url();
  const fs::path dir = install_live("missing-sprite");
  const json catalog = read_json(dir / "assets/catalog-content.json");
  const std::string second = catalog[2]["file"], first = catalog[1]["file"];
  fs::remove(dir / "assets" / second);
  write_file(dir / "assets" / first, "");  // an empty file is always fetched again

  // Missing sprites alone must make the check answer true, although every marker is still right.
  EXPECT_EQ(launcher().check_game_update_needed(url, dir).value, true);
  const UpdateRun run = launcher().start_game_update(url, dir);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.value, true);
  EXPECT_TRUE(run.with_phase("downloading_file").empty());
  const auto sprites = run.with_phase("downloading_sprites_progress");
  ASSERT_EQ(sprites.size(), 2u);
  EXPECT_EQ(sprites[1]["message"], "Downloading textures and sprites: 2 / 2 (98%)");
  // One of two sprites shows 59 percent and two of two show 98. That is 39 points for each, which
  // puts the start of the sprite phase at 20 rather than 0.
  EXPECT_EQ(sprites[0]["params"], (json{{"current", "1"}, {"percent", "59"}, {"total", "2"}}));
  expect_installed(dir, stack_manifest(stack, "live"));
}

TEST_F(PatcherUpdateTest, ChangedReleaseFetchesOnlyChangedSprites) {
  std::string error;
  auto stack = talvex::testing::LocalStack::start(error);  // its own CDN tree: this test publishes a release
  ASSERT_TRUE(stack) << error;
  const std::string url = stack->info()["releases"]["live"]["manifestUrl"];
  const fs::path dir = fresh_dir("changed");
  ASSERT_TRUE(launcher().start_game_update(url, dir).ok);

  // Publishes a new version into this stack's own tree with three sprites changed, and prints a
  // JSON summary naming them. On the shared stack this would change the live release under the
  // other tests.
  auto bumped = talvex::testing::run_command({(talvex::testing::source_dir() / "dev/release-builder").string(), "bump",
                                              "--out", stack->info()["releaseRoot"].get<std::string>(), "--channel", "live",
                                              "--changed-sprites", "3"});
  ASSERT_EQ(bumped.status, 0) << bumped.output;
  const json summary = json::parse(bumped.output);
  const json manifest = stack_manifest(*stack, "live");
  ASSERT_NE(manifest["game_version"], "1.0.0");
  EXPECT_EQ(launcher().check_game_update_needed(url, dir).value, true);
  // Left by a run of an earlier version that never finished: never continued, so it goes.
  write_file(dir / "Talvex-0.9.0-macos-arm64.zip.tmp.download", std::string(4096, 'x'));
  // The resume record is planted beside the partial file because both must be removed; clearing
  // just the download would leave this one behind.
  write_file(dir / "Talvex-0.9.0-macos-arm64.zip.tmp.download.resume", "{}");

  const UpdateRun run = launcher().start_game_update(url, dir);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_FALSE(fs::exists(dir / "Talvex-0.9.0-macos-arm64.zip.tmp.download"));
  EXPECT_FALSE(fs::exists(dir / "Talvex-0.9.0-macos-arm64.zip.tmp.download.resume"));
  const auto sprites = run.with_phase("downloading_sprites_progress");
  // Read together with the set comparison below: three records and three distinct names leave no
  // room for a sprite fetched twice.
  ASSERT_EQ(sprites.size(), 3u);
  std::set<std::string> fetched;
  for (const auto& r : sprites) fetched.insert(r["current_file"].get<std::string>());
  std::set<std::string> changed;
  for (const auto& f : summary["changedSprites"]) changed.insert(f.get<std::string>());
  // Sets are compared because the order in which sprites finish is not part of the contract.
  EXPECT_EQ(fetched, changed);
  EXPECT_EQ(run.with_phase("downloading_file").size(), 1u);  // a new package
  EXPECT_EQ(run.with_phase("downloading_minimap").size(), 1u);  // a new fingerprint
  EXPECT_EQ(run.records.back()["message"],
            "Update completed successfully (v" + manifest["game_version"].get<std::string>() + ")!");
  expect_installed(dir, manifest);
  // The update must bring the markers and sprites to a state the check accepts, otherwise each
  // later start would update again.
  EXPECT_EQ(launcher().check_game_update_needed(url, dir).value, false);
}

TEST_F(PatcherUpdateTest, MissingPlatformFailsBeforeWriting) {
  auto& stack = shared_stack();
  json manifest = stack_manifest(stack, "live");
  manifest["releases"].erase("macos-arm64");
  // Puts the same release under another platform's key, so `releases` is not empty and the failure
  // can come just from the missing key. It is read from a new copy of the manifest because the
  // entry was erased from this one.
  manifest["releases"]["macos-x64"] = stack_manifest(stack, "live")["releases"]["macos-arm64"];
  const std::string url = publish_manifest(stack, "no-platform", manifest);
  const fs::path dir = fresh_dir("no-platform");

  const UpdateRun run = launcher().start_game_update(url, dir);
  ASSERT_FALSE(run.ok);
  const std::string detail = "Target platform macos-arm64 not found in remote manifest";
  EXPECT_EQ(run.error, "platform_not_found: " + detail);
  // One checking record and one error record: the run has to stop right after reading the
  // manifest.
  ASSERT_EQ(run.records.size(), 2u);
  EXPECT_EQ(run.records[1], (json{{"status", "error"}, {"progress_pct", 0.0}, {"downloaded_bytes", 0}, {"total_bytes", 0},
                                  {"current_file", ""}, {"message", "Update error: " + detail},
                                  {"error_code", "platform_not_found"},
                                  {"params", {{"detail", detail}, {"platform", "macos-arm64"}}}}));
  EXPECT_EQ(std::vector<std::string>(run.window_ops.end() - 2, run.window_ops.end()),
            (std::vector<std::string>{"progress error 100", "attention critical"}));
  // The target folder itself must not have been created. This also depends on fresh_dir handing
  // out a path that does not exist yet.
  EXPECT_FALSE(fs::exists(dir));
  // The plain check has to end with the same error text as the run, without an installation
  // present.
  const UpdateRun check = launcher().check_game_update_needed(url, dir);
  EXPECT_EQ(check.error, "platform_not_found: " + detail);
}

TEST_F(PatcherUpdateTest, ChecksumMismatchRemovesTheDownload) {
  auto& stack = shared_stack();
  json manifest = stack_manifest(stack, "live");
  const std::string wrong(64, 'a');
  // The digest is wrong, in capitals and padded with blanks. The expected message below shows it
  // without the blanks but still in capitals, so trimming must happen and changing the case must
  // not reach the text.
  manifest["releases"]["macos-arm64"]["sha256"] = " " + std::string(64, 'A') + " ";
  const std::string url = publish_manifest(stack, "bad-checksum", manifest);
  const fs::path dir = fresh_dir("bad-checksum");

  const UpdateRun run = launcher().start_game_update(url, dir);
  ASSERT_FALSE(run.ok);
  const std::string file = manifest["releases"]["macos-arm64"]["file_name"];
  // The digest of the real package is computed from the file in the CDN tree, independent of the
  // launcher's own hashing.
  const std::string actual = sha256_of_file(cdn_file(stack, stack_manifest(stack, "live")["releases"]["macos-arm64"]["url"]));
  const std::string detail = "Checksum mismatch for " + file + ": expected " + std::string(64, 'A') + ", got " + actual;
  EXPECT_EQ(run.error, "checksum_mismatch: " + detail);
  const auto errors = run.with_phase("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["params"], (json{{"detail", detail}, {"file", file}}));
  EXPECT_EQ(run.with_phase("verifying_sha256").size(), 1u);
  // Bytes that arrived completely but fail their digest must not stay for a later run to continue.
  // With the program and the marker absent too, the folder does not look installed.
  EXPECT_EQ(temp_files(dir), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(dir / ".current_version"));
  EXPECT_FALSE(fs::exists(dir / "talvex"));
}

TEST_F(PatcherUpdateTest, SpriteNotFoundFailsWithItsUrl) {
  auto& stack = shared_stack();
  json manifest = stack_manifest(stack, "live");
  const fs::path root = stack.info()["releaseRoot"].get<std::string>();
  json catalog = read_json(cdn_file(stack, manifest["modules"]["sprites"]["catalog_url"]));
  // The entry is well formed but has no file behind it on the CDN, so the catalog is accepted and
  // the run fails later, at this sprite's request.
  catalog.push_back({{"type", "sprite"}, {"file", "sprites/not-published.bmp.lzma"}, {"size_bytes", 10}});
  write_file(root / "patcher-tests/sprite-404/catalog-content.json", catalog.dump());
  manifest["modules"]["sprites"]["catalog_url"] = stack.url("cdn") + "/patcher-tests/sprite-404/catalog-content.json";
  manifest["modules"]["sprites"]["sha256"] = "another-fingerprint";
  const std::string url = publish_manifest(stack, "sprite-404", manifest);
  const fs::path dir = fresh_dir("sprite-404");

  const UpdateRun run = launcher().start_game_update(url, dir);
  ASSERT_FALSE(run.ok);
  const std::string sprite_url = manifest["modules"]["sprites"]["base_url"].get<std::string>() + "/sprites/not-published.bmp.lzma";
  const std::string prefix = "extraction_error: Archive extraction error: HTTP status error for " + sprite_url + ": ";
  // The message must name the full URL that failed. The rest is checked just for the status
  // number, so its wording stays free to change.
  EXPECT_EQ(run.error.rfind(prefix, 0), 0u) << run.error;
  EXPECT_NE(run.error.find("404"), std::string::npos) << run.error;
  EXPECT_EQ(run.with_phase("error").size(), 1u);
  // Neither marker may be written by a run that failed among the sprites, so a later run cannot
  // take the installation for complete.
  EXPECT_FALSE(fs::exists(dir / "assets/.sprites_version"));
  EXPECT_FALSE(fs::exists(dir / ".current_version"));
  EXPECT_EQ(temp_files(dir), std::vector<std::string>{});
}

TEST_F(PatcherUpdateTest, SpriteNamesWithUrlCharactersAreFetched) {
  auto& stack = shared_stack();
  json manifest = stack_manifest(stack, "live");
  const fs::path root = stack.info()["releaseRoot"].get<std::string>();
  const std::string base = manifest["modules"]["sprites"]["base_url"];
  json catalog = read_json(cdn_file(stack, manifest["modules"]["sprites"]["catalog_url"]));
  for (const std::string name : {"space name.bin", "what?.bin", "hash#1.bin", "100%.bin"}) {
    const std::string file = "sprites/url-chars/" + name;
    const fs::path published = cdn_file(stack, base) / file;
    write_file(published, "body of " + name);
    catalog.push_back({{"type", "sprite"}, {"file", file}, {"size_bytes", 8 + name.size()},
                       {"sha256", sha256_of_file(published)}});
  }
  write_file(root / "patcher-tests/url-chars/catalog-content.json", catalog.dump());
  manifest["modules"]["sprites"]["catalog_url"] = stack.url("cdn") + "/patcher-tests/url-chars/catalog-content.json";
  manifest["modules"]["sprites"]["sha256"] = "url-chars";
  const fs::path dir = fresh_dir("url-chars");

  const UpdateRun run = launcher().start_game_update(publish_manifest(stack, "url-chars", manifest), dir);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(read_file(dir / "assets/sprites/url-chars/space name.bin"), "body of space name.bin");
  EXPECT_EQ(read_file(dir / "assets/sprites/url-chars/100%.bin"), "body of 100%.bin");
}

// What lies at a partial download's name is used only when it is a regular file: a link there is
// not written through (even with a record that matches), a FIFO does not hold the run, a folder
// there is cleared.
TEST_F(PatcherUpdateTest, PartialsThatAreNoRegularFilesAreReplaced) {
  const json manifest = stack_manifest(shared_stack(), "live");
  const json& release = manifest["releases"]["macos-arm64"];
  const std::string package = release["file_name"].get<std::string>() + ".tmp.download";
  const json record = {{"version", 1}, {"url", release["url"]}, {"sha256", release["sha256"]}, {"validator", "\"x\""}};
  struct Case {
    std::string name;
    std::string partial;
    std::function<void(const fs::path& partial, const fs::path& outside)> make;
  };
  const Case cases[] = {
      {"link", package, [&](const fs::path& p, const fs::path& outside) {
         fs::create_symlink(outside, p);
         write_file(p.string() + ".resume", record.dump());
       }},
      {"fifo", package, [](const fs::path& p, const fs::path&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"folder", package, [](const fs::path& p, const fs::path&) { write_file(p / "inside", "x"); }},
      {"minimap-link", "minimap.zip.tmp.download", [](const fs::path& p, const fs::path& outside) { fs::create_symlink(outside, p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = fresh_dir("partial-" + c.name);
    const fs::path outside = dir.parent_path() / ("partial-" + c.name + "-outside.bin");
    write_file(outside, "outside the installation");
    fs::create_directories(dir);
    c.make(dir / c.partial, outside);
    const UpdateRun run = launcher().start_game_update(live_url(), dir);
    ASSERT_TRUE(run.ok) << run.error;
    expect_installed(dir, manifest);
    EXPECT_EQ(read_file(outside), "outside the installation");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / c.partial)));
  }
}

// A newer release that fails after replacing files, then the server back at the installed one:
// the next run must install that release again, not report the mix as current.
TEST_F(PatcherUpdateTest, ReleaseRolledBackAfterAFailedRunIsInstalledAgain) {
  auto& stack = shared_stack();
  const fs::path root = stack.info()["releaseRoot"].get<std::string>();
  const std::string cdn = stack.url("cdn");
  const json v1 = stack_manifest(stack, "live");
  json catalog = read_json(cdn_file(stack, v1["modules"]["sprites"]["catalog_url"]));
  catalog.push_back({{"type", "sprite"}, {"file", "sprites/only-in-v2.bmp.lzma"}, {"size_bytes", 10}});
  write_file(root / "patcher-tests/rollback/catalog-v2.json", catalog.dump());
  struct Case {
    std::string name;
    std::function<void(json& modules)> fail_after_package;
  };
  const Case cases[] = {
      {"locale", [&](json& m) {
         m["locales"]["base_url"] = cdn + "/patcher-tests/rollback/no-locales";
         m["locales"]["sha256"] = "v2-locales";
       }},
      {"sprite", [&](json& m) {
         m["sprites"]["catalog_url"] = cdn + "/patcher-tests/rollback/catalog-v2.json";
         m["sprites"]["sha256"] = "v2-sprites";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "rollback-" + c.name;
    const fs::path dir = fresh_dir(name);
    ASSERT_TRUE(launcher().start_game_update(publish_manifest(stack, name, v1), dir).ok);
    const std::string v1_client = read_file(dir / "talvex.version");

    json v2 = v1;
    v2["game_version"] = "1.1.0";
    v2["releases"] = stack_manifest(stack, "test")["releases"];  // another package
    c.fail_after_package(v2["modules"]);
    const UpdateRun failed = launcher().start_game_update(publish_manifest(stack, name, v2), dir);
    ASSERT_FALSE(failed.ok);
    ASSERT_EQ(failed.with_phase("extracting_game_files").size(), 1u);  // v2's files are in place
    ASSERT_NE(read_file(dir / "talvex.version"), v1_client);

    const std::string url = publish_manifest(stack, name, v1);
    EXPECT_EQ(launcher().check_game_update_needed(url, dir).value, true);
    const UpdateRun run = launcher().start_game_update(url, dir);
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.value, true);
    EXPECT_EQ(run.with_phase("extracting_game_files").size(), 1u);
    EXPECT_EQ(read_file(dir / "talvex.version"), v1_client);
    expect_installed(dir, v1);
    EXPECT_EQ(launcher().check_game_update_needed(url, dir).value, false);
  }
}

TEST_F(PatcherUpdateTest, UnsafeCatalogPathsAreSkipped) {
  auto& stack = shared_stack();
  json manifest = stack_manifest(stack, "live");
  const fs::path root = stack.info()["releaseRoot"].get<std::string>();
  const fs::path dir = fresh_dir("unsafe-catalog");
  const fs::path outside = dir.parent_path() / "unsafe-outside.bin";
  // Removes what an earlier test run may have left; otherwise the check that the file does not
  // exist would fail for the wrong reason.
  fs::remove(outside);
  json catalog = read_json(cdn_file(stack, manifest["modules"]["sprites"]["catalog_url"]));
  // All three forms lead to the same file when joined to the assets folder. From assets, two steps
  // up reach the parent of the installation; `sprites/` with three steps up gets to the same
  // place; and joining an absolute path discards the left side altogether. One check on `outside`
  // therefore covers them all.
  for (const std::string& file : std::vector<std::string>{"../../unsafe-outside.bin", outside.string(), "sprites/../../../unsafe-outside.bin"}) {
    catalog.push_back({{"type", "sprite"}, {"file", file}, {"size_bytes", 1}});
  }
  write_file(root / "patcher-tests/unsafe/catalog-content.json", catalog.dump());
  manifest["modules"]["sprites"]["catalog_url"] = stack.url("cdn") + "/patcher-tests/unsafe/catalog-content.json";
  const std::string url = publish_manifest(stack, "unsafe", manifest);

  const UpdateRun run = launcher().start_game_update(url, dir);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_FALSE(fs::exists(outside));
  // The progress count must equal that of the unmodified catalog: the skipped entries are left out
  // of the total as well as out of the download.
  EXPECT_EQ(run.with_phase("downloading_sprites_progress").size(),
            sprite_count(cdn_file(stack, stack_manifest(stack, "live")["modules"]["sprites"]["catalog_url"])));
  EXPECT_EQ(launcher().check_game_update_needed(url, dir).value, false);  // skipped entries never count
}

TEST_F(PatcherUpdateTest, DownloadTotals) {
  // `release` and `minimap` are references into `manifest`, so the edits change the document
  // itself and have to be made before it is published.
  auto& stack = shared_stack();
  json manifest = stack_manifest(stack, "live");
  json& release = manifest["releases"]["macos-arm64"];
  const std::uint64_t size = release["size_bytes"];
  release["size_bytes"] = 10;  // the exact Content-Length is larger: it becomes the total
  json& minimap = manifest["modules"]["minimap"];
  minimap.erase("size_bytes");  // chunked transfer and no size: the total is 26000000
  const std::string zip = minimap["zip_url"];
  // Swaps the CDN base for the one that sends the body in chunks and keeps the path, so the same
  // package arrives without a Content-Length.
  minimap["zip_url"] = stack.url("cdnChunked") + zip.substr(stack.url("cdn").size());
  const std::string url = publish_manifest(stack, "totals", manifest);
  const fs::path dir = fresh_dir("totals");

  const UpdateRun run = launcher().start_game_update(url, dir);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.with_phase("downloading_file")[0]["total_bytes"], size);
  // Unpacking reports the manifest's figure again, not the corrected one: 10 here, where the
  // download reported the real size.
  EXPECT_EQ(run.with_phase("extracting_game_files")[0]["total_bytes"], 10);
  const auto start = run.with_phase("downloading_minimap");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["total_bytes"], 26000000);
  EXPECT_EQ(start[0]["progress_pct"], 95.0);
  const auto bytes = run.with_phase("downloading_minimap_progress");
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.back()["total_bytes"], 26000000);
  // The minimap download occupies the span from 95 to 98 percent. The real package is smaller than
  // the assumed 26000000 bytes, so the last byte record stops short of 98; the verification record
  // then sets it.
  EXPECT_LT(bytes.back()["progress_pct"].get<double>(), 98.0);
  EXPECT_EQ(run.with_phase("verifying_minimap_sha256")[0]["progress_pct"], 98.0);
}

TEST_F(PatcherUpdateTest, UnknownPackageEndingIsDownloadedButNotUnpacked) {
  auto& stack = shared_stack();
  json manifest = stack_manifest(stack, "live");
  const fs::path root = stack.info()["releaseRoot"].get<std::string>();
  // An empty file, so the transfer ends without a single byte of body and there is nothing to
  // report progress on.
  write_file(root / "patcher-tests/raw/empty.7z", "");
  manifest["releases"]["macos-arm64"] = {{"file_name", "empty.7z"}, {"url", stack.url("cdn") + "/patcher-tests/raw/empty.7z"},
                                         {"sha256", "   "}, {"size_bytes", 0}};
  const std::string url = publish_manifest(stack, "raw", manifest);
  const fs::path dir = fresh_dir("raw");

  const UpdateRun run = launcher().start_game_update(url, dir);
  ASSERT_TRUE(run.ok) << run.error;
  // A zero-byte body with a blank hash: the first record, no byte records, no verification.
  EXPECT_EQ(run.with_phase("downloading_file").size(), 1u);
  EXPECT_TRUE(run.with_phase("downloading_package_progress").empty());
  EXPECT_TRUE(run.with_phase("verifying_sha256").empty());
  // The phase is reported even though this file ending leads to no unpacking, so a record of it
  // does not prove that files were extracted.
  EXPECT_EQ(run.with_phase("extracting_game_files").size(), 1u);
  EXPECT_EQ(run.records.back()["phase_key"], "update_complete");
  EXPECT_FALSE(fs::exists(dir / "empty.7z.tmp.download"));
  // The marker holds the manifest's digest exactly as written, blanks included. Trimming applies
  // when the digest is checked, not when it is stored, and comparing the marker with the manifest
  // later depends on that.
  EXPECT_EQ(read_file(dir / ".current_version"), "   ");
}

TEST_F(PatcherUpdateTest, MinimapChecksumMismatchFailsTheRun) {
  auto& stack = shared_stack();
  const json good = stack_manifest(stack, "live");
  json manifest = good;
  manifest["modules"]["minimap"]["sha256"] = std::string(64, 'b');
  const std::string url = publish_manifest(stack, "minimap-checksum", manifest);
  const fs::path dir = fresh_dir("minimap-checksum");

  const UpdateRun run = launcher().start_game_update(url, dir);
  ASSERT_FALSE(run.ok);
  const std::string actual = sha256_of_file(cdn_file(stack, good["modules"]["minimap"]["zip_url"]));
  EXPECT_EQ(run.error, "checksum_mismatch: Checksum mismatch for minimap.zip: expected " + std::string(64, 'b') +
                           ", got " + actual);
  EXPECT_EQ(run.with_phase("error").size(), 1u);
  EXPECT_FALSE(fs::exists(dir / "assets/minimap/hd/.minimap_version"));
  // The game package was good, yet its marker is absent: a failed minimap has to hold back
  // `.current_version` too, or the next run would see a finished update.
  EXPECT_FALSE(fs::exists(dir / ".current_version"));
  EXPECT_EQ(temp_files(dir), std::vector<std::string>{});
}

TEST_F(PatcherUpdateTest, OversizedManifestEndsWithAClearError) {
  auto& stack = shared_stack();
  const fs::path root = stack.info()["releaseRoot"].get<std::string>();
  // 64 << 20 is 67108864, and one byte more is the smallest body that goes over the limit named in
  // the message below.
  write_file(root / "patcher-tests/huge/manifest.json", std::string((64 << 20) + 1, ' '));
  const std::string url = stack.url("cdn") + "/patcher-tests/huge/manifest.json";
  const fs::path dir = fresh_dir("huge-manifest");
  const UpdateRun run = launcher().start_game_update(url, dir);
  ASSERT_FALSE(run.ok);
  EXPECT_EQ(run.error, "network_error: Network error: " + url + ": response body is larger than the limit of 67108864 bytes");
  EXPECT_EQ(run.with_phase("error").size(), 1u);
  // Frees the 64 MiB again, as the release root is shared by the other tests.
  fs::remove(root / "patcher-tests/huge/manifest.json");
}

using talvex::testing::SmallFileSystem;

TEST_F(PatcherUpdateTest, TooSmallFileSystemRefusesBeforeWriting) {
  const fs::path mount_point = fresh_dir("small-fs");
  SmallFileSystem small(mount_point, "size=4m");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << small.error();
  const fs::path dir = mount_point / "game";
  const UpdateRun run = launcher().start_game_update(live_url(), dir);
  ASSERT_FALSE(run.ok);
  const std::uint64_t size = stack_manifest(shared_stack(), "live")["releases"]["macos-arm64"]["size_bytes"];
  const std::uint64_t needed = size + 64'000'000;  // the package and the margin
  EXPECT_EQ(run.error.rfind("insufficient_disk_space: Insufficient disk space in " + dir.string() + ": " +
                                std::to_string(needed) + " bytes needed, ",
                            0),
            0u)
      << run.error;
  const auto errors = run.with_phase("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["error_code"], "insufficient_disk_space");
  EXPECT_EQ(errors[0]["params"]["folder"], dir.string());
  EXPECT_EQ(errors[0]["params"]["needed_bytes"], std::to_string(needed));
  EXPECT_EQ(errors[0]["params"]["margin_bytes"], "64000000");
  EXPECT_LE(std::stoull(errors[0]["params"]["free_bytes"].get<std::string>()), 4u << 20);
  EXPECT_TRUE(run.with_phase("downloading_file").empty());
  EXPECT_TRUE(fs::is_empty(dir));  // nothing written
}

TEST_F(PatcherUpdateTest, MinimapThatCannotFitIsRefusedBeforeItsDownload) {
  // An installation whose minimap chunks are gone, copied onto a file system with room for what it
  // holds and a little more: the game package is current, the minimap package must come again.
  const fs::path installed = install_live("minimap-small-fs-source");
  fs::remove_all(installed / "assets/minimap/hd/chunks");
  std::uint64_t used = 0;
  for (const auto& entry : fs::recursive_directory_iterator(installed)) {
    used += entry.is_regular_file() ? (entry.file_size() + 4095) / 4096 * 4096 + 4096 : 4096;
  }
  const fs::path mount_point = fresh_dir("minimap-small-fs");
  SmallFileSystem small(mount_point, "size=" + std::to_string(used + (16u << 20)));
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << small.error();
  const fs::path dir = mount_point / "game";
  fs::copy(installed, dir, fs::copy_options::recursive);

  const UpdateRun run = launcher().start_game_update(live_url(), dir);
  ASSERT_FALSE(run.ok);
  const json minimap = stack_manifest(shared_stack(), "live")["modules"]["minimap"];
  const std::uint64_t needed = minimap.value("size_bytes", std::uint64_t{26000000}) + 64'000'000;
  EXPECT_EQ(run.error.rfind("insufficient_disk_space: Insufficient disk space in " + dir.string() + ": " +
                                std::to_string(needed) + " bytes needed, ",
                            0),
            0u)
      << run.error;
  EXPECT_TRUE(run.with_phase("downloading_file").empty());  // the game package stood
  EXPECT_TRUE(run.with_phase("downloading_minimap").empty());
  EXPECT_FALSE(fs::exists(dir / "assets/minimap/hd/chunks"));
  EXPECT_EQ(temp_files(dir), std::vector<std::string>{});
}

// The install records what it wrote, so the first check reads (almost) nothing; the check itself
// leaves the index as it found it.
TEST_F(PatcherUpdateTest, InstallLeavesTheVerifyIndexAndTheCheckWritesNothing) {
  const fs::path dir = install_live("index-after-install");
  const fs::path index_file = dir / ".verify_index";
  ASSERT_TRUE(fs::exists(index_file));
  // Read back as an index that trusts stamps alone: each sprite with its current stamp and digest.
  const auto recorded = patcher::VerifyIndex::parse(read_file(index_file));
  ASSERT_TRUE(recorded);
  std::size_t sprites = 0;
  for (const auto& entry : read_json(dir / "assets/catalog-content.json")) {
    if (entry["type"] != "sprite") continue;
    ++sprites;
    const std::string file = "assets/" + entry["file"].get<std::string>();
    const auto stamp = patcher::stamp_of(dir / file);
    ASSERT_TRUE(stamp.ok()) << file;
    EXPECT_EQ(recorded->trusted_digest(file, *stamp), std::optional<std::string_view>(entry["sha256"].get<std::string>())) << file;
  }
  EXPECT_EQ(recorded->size(), sprites);

  const std::string bytes = read_file(index_file);
  const auto written = fs::last_write_time(index_file);
  fs::remove(dir / "assets" / read_json(dir / "assets/catalog-content.json")[1]["file"].get<std::string>());
  const UpdateRun check = launcher().check_game_update_needed(live_url(), dir);
  ASSERT_TRUE(check.ok) << check.error;
  EXPECT_EQ(check.value, true);
  EXPECT_EQ(read_file(index_file), bytes);
  EXPECT_EQ(fs::last_write_time(index_file), written);
}

TEST_F(PatcherUpdateTest, StaleVerifyIndexEntryIsHashedAgain) {
  const fs::path dir = install_live("stale-index");
  const UpdateRun first = launcher().check_game_update_needed(live_url(), dir);
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.value, false);
  ASSERT_TRUE(fs::exists(dir / ".verify_index"));
  // Another sprite of the same size under the old modification time: only the change time and the
  // bytes differ, and the check must read the file to notice.
  const json catalog = json::parse(read_file(dir / "assets/catalog-content.json"));
  const auto entry = std::find_if(catalog.begin(), catalog.end(), [](const json& e) { return e["type"] == "sprite"; });
  ASSERT_NE(entry, catalog.end());
  const fs::path sprite = dir / "assets" / (*entry)["file"].get<std::string>();
  const auto modified = fs::last_write_time(sprite);
  write_file(sprite, std::string(fs::file_size(sprite), 'z'));
  fs::last_write_time(sprite, modified);
  const UpdateRun second = launcher().check_game_update_needed(live_url(), dir);
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_EQ(second.value, true);
  const UpdateRun repaired = launcher().start_game_update(live_url(), dir);
  ASSERT_TRUE(repaired.ok) << repaired.error;
  EXPECT_EQ(repaired.with_phase("downloading_sprites_progress").size(), 1u);
}

TEST_F(PatcherUpdateTest, BandwidthLimitedRunTakesAtLeastItsShare) {
  const fs::path dir = fresh_dir("limited");
  const std::uint64_t size = stack_manifest(shared_stack(), "live")["releases"]["macos-arm64"]["size_bytes"];
  const std::uint64_t limit = 1'000'000;
  // Goes through dispatch because the limit is passed as a member of the command's JSON arguments.
  const UpdateRun run = launcher().dispatch(
      "start_game_update", {{"manifestUrl", live_url()}, {"installDir", dir.string()}, {"bandwidthLimitBytesPerSecond", limit}});
  ASSERT_TRUE(run.ok) << run.error;
  // From the first to the last record of the package: at the limit, less the first full bucket.
  std::size_t first = 0, last = 0;
  for (std::size_t i = 0; i < run.records.size(); ++i) {
    // Error records have no `phase_key`, so the default is null, which matches neither name below.
    const json key = run.records[i].value("phase_key", json());
    if (key == "downloading_file") first = i;
    if (key == "verifying_sha256") last = i;
  }
  // Also catches a missing record: if the verification record never came, `last` stays 0 and the
  // comparison fails.
  ASSERT_LT(first, last);
  const double seconds = std::chrono::duration<double>(run.times[last] - run.times[first]).count();
  // The first limit / 20 = 50000 bytes may pass at once, and a tenth is allowed for timing. A
  // package of 5000000 bytes would need at least 0.9 × 4950000 / 1000000, about 4.46 seconds.
  // There is no upper bound, since a busy machine may take longer.
  EXPECT_GE(seconds, 0.9 * static_cast<double>(size - limit / 20) / static_cast<double>(limit));
  // The Launcher serves the whole suite, so the limit is cleared with null before another test
  // uses it.
  const UpdateRun changed = launcher().dispatch("set_update_bandwidth_limit", {{"bytesPerSecond", nullptr}});
  ASSERT_TRUE(changed.ok) << changed.error;
}

TEST_F(PatcherUpdateTest, ForceRepairOnlyWhenAsked) {
  const std::string url = live_url();
  const fs::path dir = install_live("force-repair");
  struct Case {
    json args;
    std::vector<std::string> phases;
  };
  // The argument left out, null and false must all mean an ordinary run. One installation can
  // serve the three cases because a run that finds it current changes nothing.
  const Case cases[] = {
      {{{"manifestUrl", url}, {"installDir", dir.string()}}, {"checking_updates", "up_to_date"}},
      {{{"manifestUrl", url}, {"installDir", dir.string()}, {"forceRepair", nullptr}}, {"checking_updates", "up_to_date"}},
      {{{"manifestUrl", url}, {"installDir", dir.string()}, {"forceRepair", false}}, {"checking_updates", "up_to_date"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const UpdateRun run = launcher().dispatch("start_game_update", c.args);
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(phases_beside_file_check(run), c.phases);
  }
  // Runs last, on the same current installation, so the flag alone accounts for the different
  // phases.
  const UpdateRun repair =
      launcher().dispatch("start_game_update", {{"manifestUrl", url}, {"installDir", dir.string()}, {"forceRepair", true}});
  ASSERT_TRUE(repair.ok) << repair.error;
  EXPECT_EQ(repair.records.front()["phase_key"], "preparing_repair");
  EXPECT_EQ(repair.records.back()["phase_key"], "update_complete");
}

TEST_F(PatcherUpdateTest, PackageNameMustStayInTheInstallation) {
  auto& stack = shared_stack();
  json manifest = stack_manifest(stack, "live");
  // The partial download is named after the package, so this name would put
  // `escaped.zip.tmp.download` beside the installation folder instead of inside it. The last check
  // of the test looks for exactly that file.
  manifest["releases"]["macos-arm64"]["file_name"] = "../escaped.zip";
  const std::string url = publish_manifest(stack, "bad-package-name", manifest);
  const fs::path dir = fresh_dir("bad-package-name");

  const UpdateRun run = launcher().start_game_update(url, dir);
  ASSERT_FALSE(run.ok);
  EXPECT_EQ(run.error, "invalid_manifest: Invalid manifest format: release file_name is not a plain file name: \"../escaped.zip\"");
  EXPECT_EQ(run.with_phase("error").size(), 1u);
  EXPECT_TRUE(run.with_phase("downloading_file").empty());
  // The name must be refused before the folder is created, not just before the download.
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(dir.parent_path() / "escaped.zip.tmp.download"));
}

// Gives each test its own fault server over the same release files. gtest builds a new fixture
// object per test, so request counts start from zero and the server is released with the fixture.
class PatcherFaultServerTest : public PatcherUpdateTest {
 protected:
  void SetUp() override {
    std::string error;
    server_ = FaultServer::start(shared_stack().info()["releaseRoot"].get<std::string>(), error);
    // A fatal failure in SetUp keeps gtest from running the test body, which uses `server_`
    // without checking it.
    ASSERT_TRUE(server_) << error;
  }
  // The CDN URL rewritten to the fault server with a fault.
  std::string via(const std::string& fault, const std::string& cdn_url) const {
    // Cuts off the CDN base and the slash after it, leaving a relative path: base plus `/a/b.zip`
    // becomes `a/b.zip`. The URL passed in must begin with the CDN base, as nothing here checks
    // it.
    return server_->url(fault, cdn_url.substr(shared_stack().url("cdn").size() + 1));
  }
  // Publishes the live manifest with its minimap package behind a fault; returns its URL.
  std::string publish_with_minimap_fault(const std::string& fault, const std::string& name) const {
    // Just the address changes; digest and size stay those of the real package, so a download that
    // gets through the fault still passes verification.
    json manifest = stack_manifest(shared_stack(), "live");
    manifest["modules"]["minimap"]["zip_url"] = via(fault, manifest["modules"]["minimap"]["zip_url"]);
    return publish_manifest(shared_stack(), name, manifest);
  }
  std::unique_ptr<FaultServer> server_;
};

TEST_F(PatcherFaultServerTest, MinimapIsRetriedTwiceWithGrowingWaits) {
  auto& stack = shared_stack();
  const json manifest = stack_manifest(stack, "live");
  const std::string url = publish_with_minimap_fault("flaky-2", "minimap-retry");
  const fs::path dir = fresh_dir("minimap-retry");

  const UpdateRun run = launcher().start_game_update(url, dir);
  ASSERT_TRUE(run.ok) << run.error;
  const auto retries = run.with_phase("retrying_minimap");
  ASSERT_EQ(retries.size(), 2u);
  const std::uint64_t size = manifest["modules"]["minimap"]["size_bytes"];
  for (int i = 0; i < 2; ++i) {
    // The first request is attempt 1 and has no retry record, so the two retries are numbered 2
    // and 3.
    const std::string attempt = std::to_string(i + 2);
    EXPECT_EQ(retries[i], (json{{"status", "downloading"}, {"progress_pct", 95.0}, {"downloaded_bytes", 0},
                                {"total_bytes", size}, {"current_file", "minimap.zip"},
                                {"message", "Retrying minimap download (attempt " + attempt + "/3)..."},
                                {"phase_key", "retrying_minimap"}, {"params", {{"attempt", attempt}, {"maxRetries", "3"}}}}));
  }
  EXPECT_EQ(run.with_phase("downloading_minimap").size(), 1u);  // a 500 fails before the first record
  // The waits come before the retry records: 2 × 300 ms, then 3 × 300 ms.
  std::vector<std::size_t> at;
  // Collects positions instead of records because gap_before needs the index within the complete
  // run.
  for (std::size_t i = 0; i < run.records.size(); ++i) {
    if (run.records[i].value("phase_key", "") == "retrying_minimap") at.push_back(i);
  }
  ASSERT_EQ(at.size(), 2u);
  EXPECT_GE(run.gap_before(at[0]), std::chrono::milliseconds(600));
  EXPECT_GE(run.gap_before(at[1]), std::chrono::milliseconds(900));
  const std::string zip = stack_manifest(stack, "live")["modules"]["minimap"]["zip_url"];
  // Three requests: two that failed and the one that succeeded. The server's counts are keyed by
  // the path with the fault as its first segment.
  EXPECT_EQ(server_->counts()["/flaky-2" + zip.substr(stack.url("cdn").size())], 3);
  expect_installed(dir, stack_manifest(stack, "live"));
}

TEST_F(PatcherFaultServerTest, MinimapFailingThreeTimesFailsTheRun) {
  const std::string url = publish_with_minimap_fault("status500", "minimap-fails");
  const fs::path dir = fresh_dir("minimap-fails");
  const auto t0 = std::chrono::steady_clock::now();
  const UpdateRun run = launcher().start_game_update(url, dir);
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(run.ok);
  EXPECT_EQ(run.error.rfind("network_error: Network error: HTTP status 500", 0), 0u) << run.error;
  // Three attempts give two retry records; the third failure must end the run instead of
  // announcing another try.
  EXPECT_EQ(run.with_phase("retrying_minimap").size(), 2u);
  EXPECT_GE(elapsed, std::chrono::milliseconds(1500));  // 600 ms + 900 ms of waiting
  EXPECT_FALSE(fs::exists(dir / "assets/minimap/hd/.minimap_version"));
  EXPECT_EQ(temp_files(dir), std::vector<std::string>{});
}

TEST_F(PatcherFaultServerTest, LocalesAreFetchedOnlyWhenNeeded) {
  auto& stack = shared_stack();
  json manifest = stack_manifest(stack, "live");
  // The base URL ends in additional slashes on purpose. The catalogs must still be fetched and
  // match the originals.
  manifest["modules"]["locales"]["base_url"] = via("ok", manifest["modules"]["locales"]["base_url"]) + "///";
  const std::string url = publish_manifest(stack, "locales", manifest);
  const fs::path dir = fresh_dir("locales");
  auto locale_requests = [&] {
    int n = 0;
    // Kept in a named variable because items() refers to the JSON value it was called on, and a
    // temporary would be gone before the loop ends. The counts add up from the start of the
    // server, which is why the checks expect 3, again 3, and then 6.
    const json counts = server_->counts();
    for (const auto& [path, count] : counts.items()) n += path.ends_with(".toml") ? count.get<int>() : 0;
    return n;
  };
  ASSERT_TRUE(launcher().start_game_update(url, dir).ok);
  EXPECT_EQ(locale_requests(), 3);
  const fs::path locales = dir / "assets/locales";
  EXPECT_EQ(read_file(locales / "pt-BR.toml"),
            read_file(cdn_file(stack, stack_manifest(stack, "live")["modules"]["locales"]["base_url"].get<std::string>() + "/pt-BR.toml")));

  ASSERT_TRUE(launcher().start_game_update(url, dir).ok);  // all present, marker matches
  EXPECT_EQ(locale_requests(), 3);

  fs::remove(locales / "es-ES.toml");
  const UpdateRun run = launcher().start_game_update(url, dir);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(locale_requests(), 6);  // one missing: all three again
  // The catalogs come in a fixed order, en-US, pt-BR, es-ES, which the indexes below rely on.
  const auto records = run.with_phase("downloading_locale_catalog");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["message"], "Updating translation catalog (en-US.toml)...");
  EXPECT_EQ(records[2]["params"], (json{{"file", "es-ES.toml"}}));
  EXPECT_EQ(records[1]["progress_pct"], 99.0);
}

// Each fault ends the run with one error record, leaves neither marker nor temporary file, and
// the next run against the healthy CDN completes.
TEST_F(PatcherFaultServerTest, InterruptedPackageDownloads) {
  auto& stack = shared_stack();
  const json good = stack_manifest(stack, "live");
  const std::string good_url = stack.info()["releases"]["live"]["manifestUrl"];
  const std::string package_url = good["releases"]["macos-arm64"]["url"];
  for (const std::string fault : {"reset", "truncate", "stall", "trickle", "status500"}) {
    SCOPED_TRACE(fault);
    // Starts from the good manifest in each round, so the faults do not pile up; manifest name and
    // folder are also separate for each one.
    json manifest = good;
    manifest["releases"]["macos-arm64"]["url"] = via(fault, package_url);
    const std::string url = publish_manifest(stack, "fault-" + fault, manifest);
    const fs::path dir = fresh_dir("fault-" + fault);

    const auto t0 = std::chrono::steady_clock::now();
    const UpdateRun run = launcher().start_game_update(url, dir);
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(run.ok);
    EXPECT_EQ(run.error.rfind("network_error: Network error: ", 0), 0u) << run.error;
    const auto errors = run.with_phase("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(run.records.back(), errors[0]);
    EXPECT_EQ(errors[0]["error_code"], "network_error");
    EXPECT_EQ(run.with_phase("verifying_sha256").size(), 0u);
    // Byte records: one per 50 ms at most, plus the first and the last.
    const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
    // A run of 2000 ms may have at most 2000 / 50 + 2 = 42 byte records. The time covers the whole
    // run, so the bound is generous rather than tight.
    EXPECT_LE(run.with_phase("downloading_package_progress").size(), static_cast<std::size_t>(ms / 50) + 2);
    // What arrived stays for the next run to continue; no markers.
    const auto left = temp_files(dir);
    // Whether anything is left depends on how far the fault let the transfer get, so none and one
    // are both accepted.
    EXPECT_LE(left.size(), 1u);
    EXPECT_FALSE(fs::exists(dir / ".current_version"));
    EXPECT_FALSE(fs::exists(dir / "version.json"));

    // The next run takes the package from another address, the healthy CDN, but with the same name
    // and digest. Whatever the first run left, it must end in a complete installation.
    const UpdateRun next = launcher().start_game_update(good_url, dir);
    ASSERT_TRUE(next.ok) << next.error;
    expect_installed(dir, good);
    EXPECT_EQ(temp_files(dir), std::vector<std::string>{});
    // The resume record is looked for by name, since it has to disappear together with the partial
    // file.
    EXPECT_FALSE(fs::exists(dir / (good["releases"]["macos-arm64"]["file_name"].get<std::string>() + ".tmp.download.resume")));
  }
}

// Sprites served by the fault server: each catalog file starts with the fault its request meets.
class PatcherSpriteFaultTest : public PatcherFaultServerTest {
 protected:
  struct Sprite {
    std::string fault;
    std::string name;  // under patcher-tests/sprite-faults/ of the CDN root
    json extra;        // members merged into the catalog entry
  };
  static void SetUpTestSuite() {
    PatcherFaultServerTest::SetUpTestSuite();
    const fs::path root = fs::path(shared_stack().info()["releaseRoot"].get<std::string>()) / "patcher-tests/sprite-faults";
    write_file(root / "ten.bin", "0123456789");
    write_file(root / "slow.bin", std::string(100, 's'));
    for (int i = 0; i < 5; ++i) write_file(root / ("slow-" + std::to_string(i) + ".bin"), std::string(100, 's'));
  }
  static std::string file_of(const Sprite& s) { return s.fault + "/patcher-tests/sprite-faults/" + s.name; }
  // Publishes the live manifest with a catalog of these sprites behind the fault server.
  std::string publish_sprites(const std::string& name, const std::vector<Sprite>& sprites) const {
    auto& stack = shared_stack();
    json manifest = stack_manifest(stack, "live");
    json catalog = json::array();
    for (const auto& s : sprites) {
      json entry = {{"type", "sprite"}, {"file", file_of(s)}};
      entry.update(s.extra);
      catalog.push_back(entry);
    }
    const fs::path root = stack.info()["releaseRoot"].get<std::string>();
    write_file(root / "patcher-tests" / name / "catalog-content.json", catalog.dump());
    manifest["modules"]["sprites"]["catalog_url"] = stack.url("cdn") + "/patcher-tests/" + name + "/catalog-content.json";
    manifest["modules"]["sprites"]["base_url"] = server_->base();
    manifest["modules"]["sprites"]["sha256"] = "sprite-faults-" + name;
    return publish_manifest(stack, name, manifest);
  }
  // One error record, no marker, no temporary file; the next run against the healthy CDN completes.
  void expect_failed_cleanly(const UpdateRun& run, const fs::path& dir) {
    const auto errors = run.with_phase("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(run.records.back(), errors[0]);
    EXPECT_FALSE(fs::exists(dir / "assets/.sprites_version"));
    EXPECT_FALSE(fs::exists(dir / ".current_version"));
    EXPECT_EQ(temp_files(dir), std::vector<std::string>{});
    const UpdateRun next = launcher().start_game_update(live_url(), dir);
    ASSERT_TRUE(next.ok) << next.error;
    expect_installed(dir, stack_manifest(shared_stack(), "live"));
  }
};

TEST_F(PatcherSpriteFaultTest, BadSpriteBodiesFailTheRun) {
  const std::string ten_sha = sha256_of_file(fs::path(shared_stack().info()["releaseRoot"].get<std::string>()) /
                                             "patcher-tests/sprite-faults/ten.bin");
  struct Case {
    std::string name;
    Sprite sprite;
    std::string error;  // the text after "extraction_error: Archive extraction error: "; "U" and "D" stand for
                        // the sprite's URL and destination; a trailing "*" matches any rest
  };
  // The oversized body is cut off at the expected size plus 1 MiB: 10 + 1048576 = 1048586 is the
  // number in the message. The third body is sound and of the right length, so just its digest can
  // give it away.
  const Case cases[] = {
      {"lying-length", {"huge-length", "ten.bin", {{"size_bytes", 10}}}, "Failed to read response bytes from U: *"},
      {"oversized", {"oversized", "ten.bin", {{"size_bytes", 10}}},
       "Size mismatch for D: expected 10, got more than " + std::to_string(10 + (1 << 20))},
      {"wrong-sha256", {"ok", "ten.bin", {{"size_bytes", 10}, {"sha256", std::string(64, 'c')}}},
       "SHA-256 checksum mismatch for D: expected " + std::string(64, 'c') + ", got " + ten_sha},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = fresh_dir("sprite-" + c.name);
    const UpdateRun run = launcher().start_game_update(publish_sprites("sprite-" + c.name, {c.sprite}), dir);
    ASSERT_FALSE(run.ok);
    const std::string url = server_->base() + "/" + file_of(c.sprite);
    const std::string destination = (dir / "assets" / file_of(c.sprite)).string();
    std::string expected = "extraction_error: Archive extraction error: " + c.error;
    // The placeholders are matched with the blank before and the colon after them, so a capital U
    // or D within a word stays as it is. `from U:` becomes `from`, the URL and a colon. Each is
    // replaced once at most.
    for (auto [from, to] : {std::pair<std::string, std::string>{" U:", " " + url + ":"}, {" D:", " " + destination + ":"}}) {
      if (auto at = expected.find(from); at != std::string::npos) expected.replace(at, from.size(), to);
    }
    // The star is removed before comparing, and the actual error is cut to the length of what
    // remains, so the library's own text after the prefix is free to vary.
    if (expected.ends_with("*")) {
      expected.pop_back();
      EXPECT_EQ(run.error.substr(0, expected.size()), expected);
    } else {
      EXPECT_EQ(run.error, expected);
    }
    EXPECT_FALSE(fs::exists(destination));
    expect_failed_cleanly(run, dir);
  }
}

TEST_F(PatcherSpriteFaultTest, FirstFailureCancelsTheSlowTransfers) {
  std::vector<Sprite> sprites;
  for (int i = 0; i < 5; ++i) sprites.push_back({"slow", "slow-" + std::to_string(i) + ".bin", {{"size_bytes", 100}}});
  sprites.push_back({"ok", "not-published.bin", {{"size_bytes", 10}}});
  const fs::path dir = fresh_dir("sprite-cancel");
  const std::string url = publish_sprites("sprite-cancel", sprites);
  const auto t0 = std::chrono::steady_clock::now();
  const UpdateRun run = launcher().start_game_update(url, dir);
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(run.ok);
  EXPECT_NE(run.error.find("HTTP status error for " + server_->base() + "/ok/patcher-tests/sprite-faults/not-published.bin"),
            std::string::npos)
      << run.error;
  EXPECT_LT(elapsed, std::chrono::seconds(20));  // each slow sprite alone takes 50 s
  expect_failed_cleanly(run, dir);
}

TEST_F(PatcherSpriteFaultTest, StallAfterHeadersEndsWithinTheBound) {
  const fs::path dir = fresh_dir("sprite-stall");
  const std::string url = publish_sprites("sprite-stall", {{"hang", "ten.bin", {{"size_bytes", 10}}}});
  const auto t0 = std::chrono::steady_clock::now();
  const UpdateRun run = launcher().start_game_update(url, dir);
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(run.ok);
  const std::string prefix = "extraction_error: Archive extraction error: Failed to read response bytes from " +
                             server_->base() + "/hang/patcher-tests/sprite-faults/ten.bin: ";
  EXPECT_EQ(run.error.substr(0, prefix.size()), prefix);
  // The lower bound shows that the silence was waited out and the run did not fail at once for
  // another reason; the upper one, that the client gave up by itself.
  EXPECT_GE(elapsed, std::chrono::seconds(29));
  EXPECT_LT(elapsed, std::chrono::seconds(60));  // the server would keep silent for 120 s
  expect_failed_cleanly(run, dir);
}

// A body whose size the catalog does not give goes to its file while it arrives (one byte every
// half second here), not into memory first.
TEST_F(PatcherSpriteFaultTest, UnsizedBodiesAreWrittenAsTheyArrive) {
  const fs::path dir = fresh_dir("sprite-unsized");
  const std::string url = publish_sprites("sprite-unsized", {{"slow", "ten.bin", json::object()}});
  const std::string folder = (dir / "assets/slow/patcher-tests/sprite-faults").string() + "/";
  UpdateRun run;
  std::thread updating([&] { run = launcher().start_game_update(url, dir); });
  bool open_in_folder = false;
  for (int i = 0; i < 400 && !open_in_folder; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      open_in_folder |= fs::read_symlink(it->path(), ec).string().starts_with(folder);
    }
  }
  updating.join();
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_TRUE(open_in_folder) << "no file open in " << folder << " while the body arrived";
  EXPECT_EQ(read_file(dir / "assets/slow/patcher-tests/sprite-faults/ten.bin"), "0123456789");
  EXPECT_EQ(temp_files(dir), std::vector<std::string>{});
}

TEST_F(PatcherSpriteFaultTest, DuplicateEntriesAreFetchedOnce) {
  // 200 equal entries, then the same file spelled with a detour through `x/..`, then a different
  // file. After normalizing the paths, 202 entries come down to two downloads, so two progress
  // records are expected and a single request for `ten.bin`.
  std::vector<Sprite> sprites(200, Sprite{"ok", "ten.bin", {{"size_bytes", 10}}});
  sprites.push_back({"ok", "x/../ten.bin", {{"size_bytes", 10}}});
  sprites.push_back({"ok", "slow.bin", {{"size_bytes", 100}}});
  const fs::path dir = fresh_dir("sprite-duplicates");
  const UpdateRun run = launcher().start_game_update(publish_sprites("sprite-duplicates", sprites), dir);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.with_phase("downloading_sprites_progress").size(), 2u);
  EXPECT_EQ(read_file(dir / "assets/ok/patcher-tests/sprite-faults/ten.bin"), "0123456789");
  EXPECT_EQ(server_->counts()["/ok/patcher-tests/sprite-faults/ten.bin"], 1);
  EXPECT_EQ(temp_files(dir), std::vector<std::string>{});
}

}  // namespace
}  // namespace patcher_it
