// Releases published with a content index (dev/release-builder from-folder) against the stack's
// nginx: installs, updates and repairs fetch only the chunks they lack (counted in the access
// log), a chunk that does not hash to its name is refused, and an index that cannot be used sends
// the run to the package.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <random>
#include <regex>
#include <set>
#include <thread>
#include <signal.h>

#include "core/crypto.hpp"
#include "harness.hpp"
#include "patcher/chunks/chunk_fetch.hpp"

namespace patcher_it {
namespace {

std::string random_text(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(rng());
  return bytes;
}

class ChunkedReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    stack_ = talvex::testing::LocalStack::start(error);
    ASSERT_TRUE(stack_) << error;
    game_ = fresh_dir(std::string("chunked-game-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    write_file(game_ / "talvex", "#!/bin/sh\nexit 0\n");
    fs::permissions(game_ / "talvex", fs::perms(0755));
    write_file(game_ / "data/big.bin", random_text(3 << 20, 1));
    write_file(game_ / "data/other.bin", random_text(700 << 10, 2));
    write_file(game_ / "assets/README.txt", "Talvex\n");
    // What the update check looks for, as in every game package.
    write_file(game_ / "assets/appearances.dat", random_text(4096, 5));
    write_file(game_ / "assets/catalog-content.json", "[]");
    write_file(game_ / "old-only.txt", "dropped in the next release\n");
  }

  json publish(const std::string& version, const std::string& format = "zip") {
    auto built = talvex::testing::run_command(
        {(talvex::testing::source_dir() / "dev/release-builder").string(), "from-folder", "--out",
         stack_->info()["releaseRoot"].get<std::string>(), "--cdn-url", stack_->url("cdn"),
         "--channel", "live",
         "--version", version, "--folder", game_.string(), "--package-format", format, "--build-dir",
         talvex::testing::build_dir().string()});
    EXPECT_EQ(built.status, 0) << built.output;
    return json::parse(built.output);
  }
  std::string manifest_url() const { return stack_->url("cdn") + "/live/manifest.json"; }
  fs::path access_log() const { return stack_->dir() / "logs/cdn-access.log"; }
  std::size_t log_size() const {
    std::error_code ec;
    const auto size = fs::file_size(access_log(), ec);
    return ec ? 0 : size;
  }
  // Paths requested since the log had `from` bytes.
  std::vector<std::string> requests_since(std::size_t from) const {
    const std::string log = read_file(access_log()).substr(from);
    std::vector<std::string> paths;
    static const std::regex request("\"GET ([^ ?]+)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), request); it != std::sregex_iterator(); ++it) {
      paths.push_back((*it)[1]);
    }
    return paths;
  }
  static std::size_t count_with(const std::vector<std::string>& paths, const std::string& part) {
    return std::count_if(paths.begin(), paths.end(), [&](const std::string& p) { return p.find(part) != std::string::npos; });
  }
  void expect_same_files(const fs::path& dir) {
    for (const auto& entry : fs::recursive_directory_iterator(game_)) {
      if (!entry.is_regular_file()) continue;
      const auto relative = fs::relative(entry.path(), game_);
      ASSERT_TRUE(fs::exists(dir / relative)) << relative;
      EXPECT_EQ(sha256_of_file(dir / relative), sha256_of_file(entry.path())) << relative;
      EXPECT_EQ(fs::status(dir / relative).permissions(), entry.status().permissions()) << relative;
    }
    EXPECT_FALSE(fs::exists(dir / ".chunk-staging"));
  }
  UpdateRun update(const fs::path& dir, bool repair = false) {
    UpdateRun run = launcher_.start_game_update(manifest_url(), dir, repair);
    EXPECT_TRUE(run.ok) << run.error;
    return run;
  }

  Launcher launcher_;
  std::unique_ptr<talvex::testing::LocalStack> stack_;
  fs::path game_;
};

TEST_F(ChunkedReleaseTest, InstallUpdateAndRepairFetchOnlyMissingChunks) {
  const json v1 = publish("1.0.0");
  const fs::path dir = fresh_dir("chunked-install");
  std::size_t mark = log_size();
  UpdateRun run = update(dir);
  auto asked = requests_since(mark);
  EXPECT_EQ(count_with(asked, "/live/chunks/"), v1["newChunks"].get<std::size_t>());
  EXPECT_EQ(count_with(asked, ".zip"), 0u) << "the package is never fetched";
  expect_same_files(dir);
  EXPECT_EQ(read_file(dir / ".current_version"), stack_manifest(*stack_, "live")["releases"]["macos-arm64"]["sha256"]);
  EXPECT_FALSE(run.with_phase("downloading_chunks_progress").empty());
  // The install leaves the verify index vouching for every file it wrote.
  const std::string verify_index = read_file(dir / ".verify_index");
  for (const char* file : {"talvex", "data/big.bin", "data/other.bin", "assets/README.txt"}) {
    EXPECT_NE(verify_index.find(std::string(" ") + file + "\n"), std::string::npos) << file;
  }

  // 4 KiB changed in the middle of the large file, one file added and one dropped.
  std::string big = read_file(game_ / "data/big.bin");
  big.replace(big.size() / 2, 4096, random_text(4096, 3));
  write_file(game_ / "data/big.bin", big);
  write_file(game_ / "data/new.bin", random_text(200 << 10, 4));
  fs::remove(game_ / "old-only.txt");
  const json v2 = publish("1.0.1");
  ASSERT_GT(v2["newChunks"].get<std::size_t>(), 0u);
  ASSERT_LT(v2["newChunks"].get<std::size_t>(), 10u);
  mark = log_size();
  run = update(dir);
  asked = requests_since(mark);
  EXPECT_EQ(count_with(asked, "/live/chunks/"), v2["newChunks"].get<std::size_t>());
  EXPECT_EQ(count_with(asked, ".zip"), 0u);
  expect_same_files(dir);
  EXPECT_FALSE(fs::exists(dir / "old-only.txt"));
  EXPECT_EQ(launcher_.check_game_update_needed(manifest_url(), dir).value, false);

  // Repair of an intact installation: the manifest and the index, nothing else.
  mark = log_size();
  update(dir, true);
  asked = requests_since(mark);
  EXPECT_EQ(asked.size(), 2u) << ::testing::PrintToString(asked);
  EXPECT_EQ(count_with(asked, "content-index.json"), 1u);

  // One damaged byte: only that file's chunk comes back; the player's own file stays.
  std::string other = read_file(dir / "data/other.bin");
  other[1000] ^= 0x5a;
  write_file(dir / "data/other.bin", other);
  write_file(dir / "notes.txt", "mine");
  mark = log_size();
  run = update(dir, true);
  asked = requests_since(mark);
  EXPECT_EQ(count_with(asked, "/live/chunks/"), 1u);
  EXPECT_EQ(run.with_phase("repairing_files").at(0)["params"]["files"], "1");
  expect_same_files(dir);
  EXPECT_EQ(read_file(dir / "notes.txt"), "mine");
}

TEST_F(ChunkedReleaseTest, AChunkThatFailsItsDigestIsRefusedAndThePackageInstalls) {
  publish("1.0.0");
  const fs::path dir = fresh_dir("chunked-corrupt");
  update(dir);
  ASSERT_TRUE(fs::exists(dir / ".content-index.json"));
  write_file(game_ / "data/other.bin", random_text(700 << 10, 7));
  publish("1.0.1");
  // Every stored chunk replaced by other bytes of the same size.
  const fs::path store = fs::path(stack_->info()["releaseRoot"].get<std::string>()) / "live/chunks";
  for (const auto& entry : fs::recursive_directory_iterator(store)) {
    if (entry.is_regular_file()) write_file(entry.path(), random_text(entry.file_size(), 9));
  }
  const UpdateRun run = update(dir);
  const auto fallback = run.with_phase("content_index_unusable");
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_NE(fallback[0]["params"]["reason"].get<std::string>().find("chunks cannot be fetched"), std::string::npos);
  EXPECT_EQ(run.with_phase("downloading_file").size(), 1u);
  expect_same_files(dir);
  // The package put files in place that the old index does not describe: it goes.
  EXPECT_FALSE(fs::exists(dir / ".content-index.json"));
  EXPECT_TRUE(temp_files(dir).empty());
}

TEST_F(ChunkedReleaseTest, AnIndexThatCannotBeUsedSendsTheRunToThePackage) {
  publish("1.0.0");
  const json published = stack_manifest(*stack_, "live");
  const json index_ref = published["releases"]["macos-arm64"]["content_index"];
  const std::string index_text = read_file(cdn_file(*stack_, index_ref["url"]));
  const auto with_index = [&](const std::string& text) {
    const std::string name = "edited-" + std::to_string(std::hash<std::string>{}(text)) + ".json";
    write_file(fs::path(stack_->info()["releaseRoot"].get<std::string>()) / "live" / name, text);
    return json{{"url", stack_->url("cdn") + "/live/" + name}, {"sha256", sha256_of_file(fs::path(stack_->info()["releaseRoot"].get<std::string>()) / "live" / name)},
                {"size_bytes", text.size()}};
  };
  const auto edited = [&](const std::string& from, const std::string& to) {
    std::string text = index_text;
    text.replace(text.find(from), from.size(), to);
    return with_index(text);
  };
  json larger = index_ref;
  larger["size_bytes"] = index_ref["size_bytes"].get<std::uint64_t>() - 1;
  json wrong_digest = index_ref;
  wrong_digest["sha256"] = std::string(64, '0');
  // Chunks that hash to their names but do not make the file the index describes.
  json lying = json::parse(index_text);
  for (auto& file : lying["files"]) {
    if (file["path"] == "assets/README.txt") file["sha256"] = std::string(64, '0');
  }
  json missing = index_ref;
  missing["url"] = stack_->url("cdn") + "/live/no-such-index.json";
  const struct {
    const char* name;
    json ref;
  } cases[] = {
      {"larger than stated", larger},
      {"wrong digest", wrong_digest},
      {"missing", missing},
      {"unknown version", edited("\"version\":1", "\"version\":9")},
      {"unsafe path", edited("\"path\":\"data/big.bin\"", "\"path\":\"../big.bin\"")},
      {"not an object", json("index")},
      {"a file its chunks do not make", with_index(lying.dump())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json manifest = published;
    manifest["releases"]["macos-arm64"]["content_index"] = c.ref;
    const std::string url = publish_manifest(*stack_, std::string("fallback-") + std::to_string(&c - cases), manifest);
    const fs::path dir = fresh_dir(std::string("chunked-fallback-") + std::to_string(&c - cases));
    const UpdateRun run = launcher_.start_game_update(url, dir);
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.with_phase("content_index_unusable").size(), 1u);
    EXPECT_EQ(run.with_phase("downloading_file").size(), 1u);
    EXPECT_FALSE(fs::exists(dir / "../big.bin"));
    expect_same_files(dir);
  }

  // An index stated larger than any the launcher holds in memory is not even asked for.
  json manifest = published;
  manifest["releases"]["macos-arm64"]["content_index"]["size_bytes"] = std::uint64_t{8} << 30;
  const std::string url = publish_manifest(*stack_, "fallback-huge", manifest);
  const std::size_t mark = log_size();
  const UpdateRun run = launcher_.start_game_update(url, fresh_dir("chunked-fallback-huge"));
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.with_phase("content_index_unusable").size(), 1u);
  EXPECT_EQ(count_with(requests_since(mark), "content-index"), 0u);
}

// Links the installation holds lead nowhere the run writes or removes: a dropped file under a
// linked folder stays (and so does the link), a linked staging folder is replaced, not filled, and
// a partial file that is a hard link is replaced, not continued.
TEST_F(ChunkedReleaseTest, LinksInTheInstallationAreNeverFollowedToRemoveStageOrWrite) {
  write_file(game_ / "extra/old.bin", "dropped\n");
  publish("1.0.0");
  const fs::path dir = fresh_dir("chunked-links");
  update(dir);
  const fs::path elsewhere = fresh_dir("chunked-links-elsewhere");
  write_file(elsewhere / "extra/old.bin", "not the installation's\n");
  write_file(elsewhere / "staging/keep.txt", "mine");
  fs::remove_all(dir / "extra");
  fs::create_directory_symlink(elsewhere / "extra", dir / "extra");
  fs::create_directory_symlink(elsewhere / "staging", dir / ".chunk-staging");
  // A partial file to continue that is another name of a file elsewhere is not written through.
  write_file(elsewhere / "linked.bin", std::string(fs::file_size(game_ / "data/other.bin"), 'x'));
  fs::create_hard_link(elsewhere / "linked.bin", dir / "data/new.bin.tmp.assemble");
  write_file(game_ / "data/new.bin", read_file(game_ / "data/other.bin"));

  // The changed file needs the old one's chunks staged before it is replaced.
  fs::remove_all(game_ / "extra");
  std::string big = read_file(game_ / "data/big.bin");
  write_file(game_ / "data/big.bin", big.substr(big.size() / 2) + random_text(4096, 8) + big.substr(0, big.size() / 2));
  publish("1.0.1");
  update(dir);
  expect_same_files(dir);
  EXPECT_EQ(read_file(elsewhere / "extra/old.bin"), "not the installation's\n");
  EXPECT_TRUE(fs::is_symlink(dir / "extra"));
  EXPECT_TRUE(read_file(elsewhere / "linked.bin") == std::string(fs::file_size(game_ / "data/other.bin"), 'x'));
  std::vector<std::string> in_staging;
  for (const auto& entry : fs::directory_iterator(elsewhere / "staging")) in_staging.push_back(entry.path().filename());
  EXPECT_EQ(in_staging, std::vector<std::string>{"keep.txt"});
}

// A folder of the installation that is a link (a player who moved the data elsewhere): the
// package's extraction writes through it, so the run installs the package, after one record saying
// why, instead of ending with an error.
TEST_F(ChunkedReleaseTest, AFolderThatIsALinkSendsTheRunToThePackage) {
  publish("1.0.0");
  const fs::path dir = fresh_dir("chunked-linked-folder");
  update(dir);
  const fs::path elsewhere = fresh_dir("chunked-linked-folder-elsewhere");
  fs::create_directories(elsewhere);
  fs::rename(dir / "data", elsewhere / "data");
  fs::create_directory_symlink(elsewhere / "data", dir / "data");
  write_file(game_ / "data/other.bin", random_text(700 << 10, 11));
  write_file(game_ / "data/new.bin", random_text(100 << 10, 12));
  publish("1.0.1");
  const UpdateRun run = update(dir);
  const auto fallback = run.with_phase("content_index_unusable");
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0]["params"]["reason"], "the installation's folder data is a link or not a folder");
  EXPECT_EQ(run.with_phase("downloading_file").size(), 1u);
  EXPECT_TRUE(fs::is_symlink(dir / "data"));
  expect_same_files(dir);
  EXPECT_EQ(read_file(elsewhere / "data/new.bin"), read_file(game_ / "data/new.bin"));
}

// The player's own configuration is never the release's: an index that listed it and a next one
// that does not leave the player's file alone.
TEST_F(ChunkedReleaseTest, APlayersConfigurationOnceListedIsNotRemovedWhenDropped) {
  write_file(game_ / "conf/client.toml", "shipped\n");
  publish("1.0.0");
  const fs::path dir = fresh_dir("chunked-config");
  update(dir);
  write_file(dir / "conf/client.toml", "mine\n");
  fs::remove(game_ / "conf/client.toml");
  publish("1.0.1");
  update(dir);
  EXPECT_EQ(read_file(dir / "conf/client.toml"), "mine\n");
}

// A chunk already in the store is not written again, so the index gives the size it is stored
// with, whichever encoding an earlier build chose for it.
TEST_F(ChunkedReleaseTest, AnIndexGivesTheSizeAChunkIsStoredWith) {
  const std::string text(4096, 'a');
  write_file(game_ / "data/text.txt", text);
  publish("1.0.0");
  const std::string digest = core::sha256_hex(text);
  const fs::path stored = fs::path(stack_->info()["releaseRoot"].get<std::string>()) / "live/chunks" /
                          digest.substr(0, 2) / digest;
  ASSERT_LT(fs::file_size(stored), text.size()) << "stored as a frame";
  write_file(stored, text);  // the same chunk, stored raw
  publish("1.0.1");
  const UpdateRun run = update(fresh_dir("chunked-stored-size"));
  EXPECT_TRUE(run.with_phase("content_index_unusable").empty());
  EXPECT_EQ(run.with_phase("downloading_file").size(), 0u);
}

// The chunks of the index that a killed run left where they belong: in the files it was writing,
// or in the files it finished.
std::set<std::string> chunks_in_place(const fs::path& dir, const json& index) {
  std::set<std::string> found;
  for (const auto& file : index["files"]) {
    const fs::path partial = dir / (file["path"].get<std::string>() + ".tmp.assemble");
    const fs::path installed = dir / file["path"].get<std::string>();
    const fs::path holder = fs::exists(partial) ? partial : installed;
    if (!fs::exists(holder)) continue;
    const std::string bytes = read_file(holder);
    std::size_t offset = 0;
    for (const auto& chunk : file["chunks"]) {
      const auto length = chunk[0].get<std::size_t>();
      if (offset + length <= bytes.size() && core::sha256_hex(bytes.substr(offset, length)) == chunk[1]) {
        found.insert(chunk[1].get<std::string>());
      }
      offset += length;
    }
  }
  return found;
}

TEST_F(ChunkedReleaseTest, AKilledRunContinuesWithTheChunksItFetched) {
  write_file(game_ / "data/big.bin", random_text(16 << 20, 6));  // some seconds at the run's speed limit
  const json v1 = publish("1.0.0");
  const json index = json::parse(read_file(v1["contentIndex"].get<std::string>()));
  const fs::path dir = fresh_dir("chunked-killed");
  const fs::path partial = dir / "data/big.bin.tmp.assemble";
  const fs::path out = dir.string() + ".out";
  core::Child child = start_devhost(
      {{"manifestUrl", manifest_url()}, {"installDir", dir.string()}, {"bandwidthLimitBytesPerSecond", 4000000}}, out);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (chunks_in_place(dir, index).size() < 16 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(core::kill_process(child.pid(), SIGKILL).ok());
  ASSERT_TRUE(core::wait_process(child.pid()).ok());
  fs::remove(out);
  const std::size_t kept = chunks_in_place(dir, index).size();
  ASSERT_GE(kept, 8u);
  ASSERT_LT(kept, v1["newChunks"].get<std::size_t>()) << "the run finished before it was killed";

  const std::size_t mark = log_size();
  update(dir);
  EXPECT_EQ(count_with(requests_since(mark), "/live/chunks/"), v1["newChunks"].get<std::size_t>() - kept);
  expect_same_files(dir);
  EXPECT_TRUE(fs::exists(dir / "data/big.bin"));
  EXPECT_FALSE(fs::exists(partial));
}

// A pause during the chunk download ends the run within a second as paused, not as a dropped
// network to wait out; the chunks it fetched stay, and the next run fetches only the rest.
TEST_F(ChunkedReleaseTest, APausedRunEndsAtOnceAndKeepsTheChunksItFetched) {
  write_file(game_ / "data/big.bin", random_text(16 << 20, 6));  // some seconds at the run's speed limit
  const json v1 = publish("1.0.0");
  const json index = json::parse(read_file(v1["contentIndex"].get<std::string>()));
  const std::size_t new_chunks = v1["newChunks"];
  const fs::path dir = fresh_dir("chunked-paused");
  launcher_.app().update_network_retry = patcher::NetworkRetryPolicy{};  // the launcher's own waiting
  const json args = {{"manifestUrl", manifest_url()}, {"installDir", dir.string()}, {"bandwidthLimitBytesPerSecond", 4000000}};
  auto first = std::async(std::launch::async, [&] { return launcher_.dispatch("start_game_update", args); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (chunks_in_place(dir, index).size() < 16) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no chunks arrived";
    ASSERT_NE(first.wait_for(std::chrono::milliseconds(20)), std::future_status::ready) << "ended before the pause";
  }
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(launcher_.dispatch("cancel_game_update", json::object()).ok);
  ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_LE(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  const UpdateRun paused = first.get();
  EXPECT_EQ(paused.error, "update_cancelled: The update was paused.");
  EXPECT_TRUE(paused.with_phase("content_index_unusable").empty()) << "a pause is no reason for the package";
  EXPECT_TRUE(paused.with_phase("waiting_for_network").empty());
  EXPECT_FALSE(fs::exists(dir / ".current_version"));
  const std::size_t kept = chunks_in_place(dir, index).size();
  ASSERT_GE(kept, 16u);
  ASSERT_LT(kept, new_chunks) << "the run finished before it was paused";

  const std::size_t mark = log_size();
  update(dir);
  const auto asked_again = requests_since(mark);
  EXPECT_EQ(count_with(asked_again, "/live/chunks/"), new_chunks - kept);
  EXPECT_EQ(count_with(asked_again, ".zip"), 0u);
  expect_same_files(dir);
}

// The chunk fetch on its own, against the fault server's copy of a small chunk store.
class ChunkFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fresh_dir(std::string("chunk-fetch-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    for (std::uint32_t i = 0; i < 10; ++i) {
      const std::string bytes = random_text(100 << 10, 100 + i);
      const std::string hex = core::sha256_hex(bytes);
      write_file(root_ / "store" / hex.substr(0, 2) / hex, bytes);
      patcher::chunks::ChunkRef chunk;
      ASSERT_TRUE(patcher::chunks::parse_digest_hex(hex, chunk.sha256));
      chunk.length = chunk.stored_size = static_cast<std::uint32_t>(bytes.size());
      chunks_.push_back(chunk);
    }
    std::string error;
    server_ = FaultServer::start(root_, error);
    ASSERT_TRUE(server_) << error;
    auto client = http::Client::create(patcher::update_run_client_options());
    ASSERT_TRUE(client) << client.error();
    client_ = *client;
  }
  patcher::chunks::ChunkFetch fetch_from(const std::string& fault) const {
    patcher::chunks::ChunkFetch fetch;
    fetch.store_url = server_->url(fault, "store/");
    fetch.chunks = chunks_;
    fetch.deliver = [](std::size_t, std::span<const std::uint8_t>) -> core::Result<void, patcher::PatcherError> { return {}; };
    return fetch;
  }
  std::size_t requests_below(const std::string& fault) const {
    std::size_t n = 0;
    const json counts = server_->counts();
    for (const auto& [path, count] : counts.items()) {
      if (path.rfind("/" + fault + "/", 0) == 0) n += count.get<std::size_t>();
    }
    return n;
  }

  runtime::Runtime rt_;
  fs::path root_;
  std::vector<patcher::chunks::ChunkRef> chunks_;  // 100 KiB each, stored raw
  std::unique_ptr<FaultServer> server_;
  std::shared_ptr<http::Client> client_;
};

// Ten 100 KiB chunks that never finish arriving: with room for 250 KiB in flight, two are asked
// for and no more; with room for less than one, still one at a time, to the end.
TEST_F(ChunkFetchTest, TheMemoryInFlightIsBoundedByBytes) {
  auto hanging = fetch_from("hang");
  hanging.bytes_in_flight = 250 << 10;
  runtime::CancellationToken pause;
  hanging.cancel = pause;
  std::thread pauser([&] {
    for (int i = 0; i < 100 && requests_below("hang") < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // time to ask for more, were it allowed
    pause.cancel();
  });
  auto paused = rt_.block_on(patcher::chunks::fetch_chunks_async(rt_, *client_, hanging));
  pauser.join();
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().kind(), patcher::PatcherErrorKind::UpdateCancelled);
  EXPECT_EQ(requests_below("hang"), 2u);

  auto one_at_a_time = fetch_from("ok");
  one_at_a_time.bytes_in_flight = 1;
  std::set<std::size_t> delivered;
  one_at_a_time.deliver = [&](std::size_t at, std::span<const std::uint8_t> bytes) -> core::Result<void, patcher::PatcherError> {
    EXPECT_EQ(bytes.size(), chunks_[at].length);
    delivered.insert(at);
    return {};
  };
  auto fetched = rt_.block_on(patcher::chunks::fetch_chunks_async(rt_, *client_, one_at_a_time));
  ASSERT_TRUE(fetched) << fetched.error().display();
  EXPECT_FALSE(fetched->has_value());
  EXPECT_EQ(delivered.size(), chunks_.size());
}

// Running out of memory while a chunk is handed on ends the fetch with an error; nothing unwinds
// through the transfer loop.
TEST_F(ChunkFetchTest, AnExceptionInADeliveryEndsTheFetchAsAnError) {
  auto fetch = fetch_from("ok");
  fetch.deliver = [](std::size_t, std::span<const std::uint8_t>) -> core::Result<void, patcher::PatcherError> {
    throw std::bad_alloc();
  };
  auto fetched = rt_.block_on(patcher::chunks::fetch_chunks_async(rt_, *client_, fetch));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().kind(), patcher::PatcherErrorKind::Io);
  EXPECT_NE(fetched.error().display().find("fetching chunks failed: std::bad_alloc"), std::string::npos)
      << fetched.error().display();
}

}  // namespace
}  // namespace patcher_it
