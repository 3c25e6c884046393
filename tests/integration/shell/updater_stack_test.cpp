// The self-updater against the local stack's CDN (nginx): feeds published with the stack's
// release builder and signed with its key, or with another key.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <atomic>
#include <mutex>
#include <thread>

#include "../../support/loopback_listener.hpp"
#include "core/crypto.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "platform/updater/updater.hpp"
#include "stack.hpp"

namespace platform::updater {
namespace {

namespace fs = std::filesystem;
using core::Json;
using talvex::testing::run_command;
using talvex::testing::shared_stack;

// The version that config() reports as running, so the feed versions in these tests are chosen
// around it: 0.16.4 is older and 0.16.6 newer. By semantic versioning 0.16.5-rc.1 also sorts below
// it, so it brings no offer.
constexpr const char* kRunning = "0.16.5";

// A peer that listens on loopback and never accepts: a download from it receives nothing. It also
// tells whether anyone tried to connect (the kernel queues the connection without an accept).
class SilentPeer {
 public:
  // The descriptor stays open until the destructor, which keeps the port bound for the whole life
  // of the object; a feed that names url() must not be used after that.
  SilentPeer() {
    const auto listening = test_support::listen_on_loopback(8);
    fd_ = listening.fd;
    port_ = listening.port();
  }
  ~SilentPeer() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/talvex-launcher"; }
  // A listening socket polls as readable while a connection waits in its queue. The timeout of 0
  // makes this a snapshot, so ask after the updater's call has returned. A poll error also reads
  // as "not contacted".
  bool contacted() const {
    pollfd pending{fd_, POLLIN, 0};
    return ::poll(&pending, 1, 0) == 1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A peer that answers one download with a large stated length and then a byte every 300 ms: the
// download never stalls and never ends.
class DrippingPeer {
 public:
  DrippingPeer() : listening_(test_support::listen_on_loopback(1)), thread_([this] { serve(); }) {}
  ~DrippingPeer() {
    stop_ = true;
    ::shutdown(listening_.fd, SHUT_RDWR);
    thread_.join();
    ::close(listening_.fd);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(listening_.port()) + "/talvex-launcher"; }

 private:
  void serve() {
    const int client = ::accept(listening_.fd, nullptr, nullptr);
    if (client < 0) return;
    char request[4096];
    (void)!::recv(client, request, sizeof request, 0);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n";
    bool open = ::send(client, head.data(), head.size(), MSG_NOSIGNAL) > 0;
    for (int i = 0; open && !stop_ && i < 100; ++i) {
      open = ::send(client, "x", 1, MSG_NOSIGNAL) == 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ::close(client);
  }

  test_support::LoopbackListener listening_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Gives each test a throwaway installation and a feed folder of its own. The usual path is
// publish() or write_feed(), which place latest.json under case_root(), then check() or
// check_and_install(), which read it back through the CDN at feed_url(). Both ends are derived
// from case_, so set case_ before publishing and leave it alone until the check is done.
class UpdaterStackTest : public ::testing::Test {
 protected:
  // Asks for the stack before the first test, so that the cost of the first call does not fall
  // inside a test that measures time.
  static void SetUpTestSuite() { (void)shared_stack(); }

  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/talvex-updater-XXXXXX";
    work_ = ::mkdtemp(pattern);
    // The launcher gets a folder to itself because expect_installed_unchanged() counts the entries
    // there; artifacts and signatures go elsewhere under work_.
    ASSERT_TRUE(core::create_dirs(work_ / "install"));
    installed_ = work_ / "install" / "talvex-launcher";
    ASSERT_TRUE(core::write_file(installed_, old_launcher_, 0755));
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The default case is the test's name. Tests that loop over a table overwrite it for each row.
    case_ = std::string(info->name());
  }
  void TearDown() override { (void)core::remove_all(work_); }

  std::string cdn() const { return shared_stack().url("cdn"); }
  // The same folder as case_url(), seen from the disk. For case "equal", a file at
  // cases/equal/launcher/latest.json under the release root is what the CDN serves at
  // /cases/equal/launcher/latest.json.
  fs::path case_root() const { return fs::path(shared_stack().url("releaseRoot")) / "cases" / case_; }
  std::string case_url() const { return cdn() + "/cases/" + case_; }
  std::string feed_url() const { return case_url() + "/launcher/latest.json"; }

  // Publishes `artifact` as `version` with dev/release-builder; returns its summary.
  Json publish(const std::string& version, const fs::path& artifact, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {shared_stack().url("releaseBuilder"), "feed", "--out", case_root().string(),
                                     "--cdn-url", case_url(), "--version", version, "--artifact", artifact.string(),
                                     "--secret-key", shared_stack().url("feedSecretKeyFile")};
    // Extra options go last. Tests pass a second --secret-key this way and count on it taking the
    // place of the stack's key given above.
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto result = run_command(argv);
    // EXPECT rather than ASSERT, since the fatal form needs a function that returns void. A failed
    // build is recorded and the test goes on; output that is not JSON comes back as a null value.
    EXPECT_EQ(result.status, 0) << result.output;
    auto summary = core::parse_json(result.output);
    return summary ? *summary : Json();
  }

  fs::path artifact(const std::string& content) {
    // One fixed path, so each call overwrites the artifact of the call before. Publish one before
    // making the next.
    const auto path = work_ / "artifact" / "talvex-launcher";
    EXPECT_TRUE(core::create_dirs(path.parent_path()));
    EXPECT_TRUE(core::write_file(path, content, 0755));
    return path;
  }

  UpdaterConfig config(const std::string& endpoint) const {
    // Filled by position, so the order has to follow the members of UpdaterConfig. installed_
    // directs the replacement at the fixture's file and not at the running test program.
    return {endpoint, shared_stack().url("feedPublicKey"), kRunning, "", installed_, "Talvex-Launcher-Updater/test"};
  }

  std::unique_ptr<Updater> updater(const std::string& endpoint) { return updater(config(endpoint)); }
  std::unique_ptr<Updater> updater(UpdaterConfig settings) {
    auto made = Updater::create(std::move(settings), runtime_);
    // The streamed text is evaluated only when the expectation fails, so error() is not read from
    // a successful result.
    EXPECT_TRUE(made) << made.error();
    return std::move(*made);
  }

  // Writes the case's feed by hand: one download with the given signature.
  void write_feed(const std::string& version, const std::string& url, const std::string& signature) {
    // Replaces the latest.json that publish() wrote for the same case. Tests use this to keep a
    // genuine signature while changing the version or the download address around it.
    ASSERT_TRUE(core::create_dirs(case_root() / "launcher"));
    const Json feed = {{"version", version}, {"url", url}, {"signature", signature}};
    ASSERT_TRUE(core::write_file(case_root() / "launcher" / "latest.json", core::to_json_compact(feed)));
  }

  // Signs a file with the stack's key and a trusted comment of our choosing; the base64 text of
  // the signature file.
  std::string sign_with_comment(const fs::path& file, const std::string& comment) {
    // Minisign's signature also covers the trusted comment, so a comment that lacks a version or a
    // target has to be signed this way and cannot be edited in afterwards. The feed carries the
    // whole signature file as base64, not just its signature line.
    const fs::path signature = work_ / "custom.minisig";
    auto signed_file = run_command({"minisign", "-S", "-s", shared_stack().url("feedSecretKeyFile"), "-m",
                                    file.string(), "-x", signature.string(), "-t", comment});
    EXPECT_EQ(signed_file.status, 0) << signed_file.output;
    return core::base64_encode(core::read_file(signature).value_or(""));
  }


  // The temporary updater lives until the end of the full expression, so it outlasts the check
  // that block_on waits for.
  core::Result<Json, std::string> check(const std::string& endpoint) { return runtime_.block_on(updater(endpoint)->check()); }

  // Checks, then installs the offered update; collects the progress events.
  core::Status check_and_install(std::vector<Json>& events) { return check_and_install(config(feed_url()), events); }
  core::Status check_and_install(UpdaterConfig settings, std::vector<Json>& events) {
    // One updater does both steps because a handle means something only to the updater that
    // offered it; a fresh one answers that no update has been offered.
    auto u = updater(std::move(settings));
    auto record = runtime_.block_on(u->check());
    // A failed check comes back in the same form as a failed installation, so callers compare one
    // error text whichever step refused.
    if (!record) return core::fail(record.error());
    if (!record->is_object()) return core::fail(std::string("no update offered"));
    // The callback may run on the runtime's threads, hence the lock. It captures locals by
    // reference, which holds because block_on returns only when the installation has ended; the
    // caller can then read events without locking.
    std::mutex mutex;
    return runtime_.block_on(u->download_and_install((*record)["handle"], [&](const Json& event) {
      std::lock_guard lock(mutex);
      events.push_back(event);
    }));
  }

  // Staged downloads lie beside the launcher under names like .talvex-launcher.update-old123, so a
  // leftover would raise the count from 1 to 2 even when the launcher's bytes are intact.
  void expect_installed_unchanged() {
    EXPECT_EQ(*core::read_file(installed_), old_launcher_);
    EXPECT_EQ(core::list_dir(installed_.parent_path())->size(), 1u) << "a staged download was left behind";
  }

  // Updaters are handed this runtime and must not outlive it. They are locals of the tests and
  // helpers, so they are gone before the fixture's members.
  runtime::Runtime runtime_{2, 4};
  fs::path work_;
  fs::path installed_;
  std::string case_;
  // The literal is split because E is a hex digit and would otherwise be read as part of \x7f. The
  // result is the four-byte ELF magic and 1000 filler bytes, which no artifact in these tests
  // equals.
  const std::string old_launcher_ = std::string("\x7f" "ELF", 4) + std::string(1000, 'o');
};

TEST_F(UpdaterStackTest, OffersOnlyANewerReleaseForThisPlatform) {
  struct Case {
    const char* name;
    const char* version;
    std::vector<std::string> extra;
    const char* offered;  // nullptr: no update
    const char* error;    // set: the check fails
  };
  // With 0.16.5 running, equal, older and prerelease versions must give null, not an error. A
  // newer release that lacks this platform is an error instead, so the two outcomes need separate
  // columns.
  const Case cases[] = {
      {"equal", "0.16.5", {}, nullptr, nullptr},
      {"older", "0.16.4", {}, nullptr, nullptr},
      {"prerelease_of_running", "0.16.5-rc.1", {}, nullptr, nullptr},
      {"next_patch", "0.16.6", {}, "0.16.6", nullptr},
      {"v_prefix", "v0.17.0", {}, "0.17.0", nullptr},
      {"top_level_only", "0.16.6", {"--form", "top-level"}, "0.16.6", nullptr},
      {"platforms_only", "1.0.0", {"--form", "platforms"}, "1.0.0", nullptr},
      {"other_platform_only", "1.0.0", {"--form", "platforms", "--target", "darwin-aarch64"}, nullptr,
       "update feed has no download for target"},
  };
  const auto file = artifact("anything");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each row keeps the feed of one row from answering the check of the next.
    case_ = c.name;
    publish(c.version, file, c.extra);
    auto record = check(feed_url());
    if (c.error) {
      ASSERT_FALSE(record);
      EXPECT_NE(record.error().find(c.error), std::string::npos) << record.error();
      continue;
    }
    ASSERT_TRUE(record) << record.error();
    if (!c.offered) {
      EXPECT_TRUE(record->is_null()) << record->dump();
      continue;
    }
    ASSERT_TRUE(record->is_object()) << record->dump();
    // The offered version is normalised while the body and rawJson keep the published spelling:
    // for v0.17.0 the record says 0.17.0, and rawJson still says v0.17.0.
    EXPECT_EQ((*record)["version"], c.offered);
    EXPECT_EQ((*record)["currentVersion"], kRunning);
    EXPECT_EQ((*record)["body"], std::string("Talvex Launcher ") + c.version);
    EXPECT_TRUE((*record)["date"].is_string());
    EXPECT_EQ((*record)["rawJson"]["version"], c.version);
    EXPECT_TRUE((*record)["handle"].is_number_unsigned());
  }
}

TEST_F(UpdaterStackTest, NoContentMeansNoUpdateAndOtherStatusesFail) {
  // 204 is a successful answer that there is nothing to offer, so it must give null; the 404 below
  // must give an error, or a misplaced feed would look like being up to date.
  auto none = check(cdn() + "/status/204");
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->is_null());

  auto missing = check(cdn() + "/cases/nothing-here/launcher/latest.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "update check failed: the feed answered 404 Not Found");

  // These feeds are written directly because the first has to be valid JSON with an unusable
  // version and the second no JSON at all, which tests the two parsing steps apart.
  ASSERT_TRUE(core::create_dirs(case_root() / "launcher"));
  ASSERT_TRUE(core::write_file(case_root() / "launcher" / "latest.json", "{\"version\": \"latest\"}"));
  EXPECT_EQ(check(feed_url()).error(), "update feed version is not a semantic version: latest");
  ASSERT_TRUE(core::write_file(case_root() / "launcher" / "latest.json", "<html>"));
  // rfind with position 0 asks whether the text starts with the prefix; what follows is the
  // parser's own wording and is left open.
  EXPECT_EQ(check(feed_url()).error().rfind("update feed is not valid JSON: ", 0), 0u);

  // Relies on nothing listening on port 1 of loopback, so that the connection is refused at once.
  auto refused = check("http://127.0.0.1:1/launcher/latest.json");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("update check failed: Failed to connect to 127.0.0.1 port 1", 0), 0u) << refused.error();
}

TEST_F(UpdaterStackTest, InstallsAVerifiedUpdateWithProgress) {
  auto ls = core::read_file("/bin/ls");
  ASSERT_TRUE(ls);
  publish("0.16.6", artifact(*ls));
  std::vector<Json> events;
  auto installed = check_and_install(events);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*core::read_file(installed_), *ls);
  // The mask leaves the permission bits. The new file has to be executable like the old one, or
  // the launcher could not start after the update.
  EXPECT_EQ(core::metadata(installed_)->mode & 0777, 0755u);
  EXPECT_EQ(core::list_dir(installed_.parent_path())->size(), 1u);

  // Started, at least one Progress, and Finished. The loop below runs from index 1 to the last but
  // one, so with exactly three events it looks at index 1 alone.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), (Json{{"event", "Started"}, {"contentLength", ls->size()}}));
  EXPECT_EQ(events.back(), (Json{{"event", "Finished"}}));
  std::size_t received = 0;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    ASSERT_EQ(events[i]["event"], "Progress");
    received += events[i]["chunkLength"].get<std::size_t>();
  }
  // How the body is cut into chunks depends on the transfer, so only the sum of the chunk lengths
  // is compared with the file size.
  EXPECT_EQ(received, ls->size());
}

TEST_F(UpdaterStackTest, RefusesAnUpdateSignedWithAnotherKey) {
  auto keygen = run_command({shared_stack().url("releaseBuilder"), "keygen", "--key-dir", (work_ / "other").string()});
  ASSERT_EQ(keygen.status, 0) << keygen.output;
  publish("0.16.6", artifact(std::string("\x7f" "ELF", 4) + "new"),
          {"--secret-key", core::parse_json(keygen.output)->at("secretKeyFile").get<std::string>()});
  std::vector<Json> events;
  auto installed = check_and_install(events);
  ASSERT_FALSE(installed);
  // Only the start is compared, since the text goes on with the key and a new one is generated for
  // this run.
  EXPECT_EQ(installed.error().rfind("update signature rejected: signature was made with key ", 0), 0u) << installed.error();
  expect_installed_unchanged();
}

TEST_F(UpdaterStackTest, RefusesDownloadsThatDoNotMatchOrCannotRun) {
  struct Case {
    const char* name;
    std::string content;
    // Runs between publishing and checking, on the copy that the CDN serves. By then the signature
    // exists, so changing the file here makes the two disagree.
    std::function<void(const Json& summary)> after_publish;
    const char* error;
  };
  const std::string elf = std::string("\x7f" "ELF", 4) + "new launcher";
  // Three stages of refusal: bytes that differ from the signed ones, a correctly signed script
  // that is no executable, and a file that is gone although the feed still names it.
  const Case cases[] = {
      {"tampered", elf, [&](const Json& s) { (void)core::write_file(s["artifact"].get<std::string>(), elf + "!"); },
       "update signature rejected: signature verification failed"},
      {"not_an_executable", "#!/bin/sh\necho placeholder\n", [](const Json&) {},
       "the update is not an executable for this platform"},
      {"download_gone", elf, [](const Json& s) { (void)core::remove_file(s["artifact"].get<std::string>()); },
       "update download failed: the download answered 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    case_ = c.name;
    c.after_publish(publish("0.16.6", artifact(c.content)));
    std::vector<Json> events;
    auto installed = check_and_install(events);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), c.error);
    expect_installed_unchanged();
  }
}

TEST_F(UpdaterStackTest, InstallNeedsAnOfferedHandle) {
  publish("0.16.6", artifact(std::string("\x7f" "ELF", 4) + "new"));
  auto u = updater(feed_url());
  // A null handle stands for the latest offer, so it fails before the first check and succeeds
  // further down, after one.
  auto none = runtime_.block_on(u->download_and_install(Json(nullptr), [](const Json&) {}));
  EXPECT_EQ(none.error(), "no update has been offered");
  auto record = runtime_.block_on(u->check());
  ASSERT_TRUE(record && record->is_object());
  auto unknown = runtime_.block_on(u->download_and_install(Json(999), [](const Json&) {}));
  EXPECT_EQ(unknown.error(), "unknown update handle");
  expect_installed_unchanged();
  // The failed attempt with handle 999 must not use up the offer, so the same updater can still
  // install it.
  auto latest = runtime_.block_on(u->download_and_install(Json(nullptr), [](const Json&) {}));
  ASSERT_TRUE(latest) << latest.error();
  EXPECT_EQ(*core::read_file(installed_), std::string("\x7f" "ELF", 4) + "new");
}

TEST_F(UpdaterStackTest, SignaturesOfAnotherReleaseAreRefusedBeforeTheDownload) {
  const fs::path file = artifact(std::string("\x7f" "ELF", 4) + "old build");
  auto keygen = run_command({shared_stack().url("releaseBuilder"), "keygen", "--key-dir", (work_ / "other").string()});
  ASSERT_EQ(keygen.status, 0) << keygen.output;
  const std::string other_key = core::parse_json(keygen.output)->at("secretKeyFile").get<std::string>();
  struct Case {
    const char* name;
    // A function and not a string, because publishing depends on case_. Signatures made while the
    // table is built would all be published into the folder named after the test.
    std::function<std::string()> signature;  // for the feed's 0.17.0
    std::string error;
  };
  // The replayed row uses a valid signature by the right key, but its signed comment says 0.16.6
  // while the feed claims 0.17.0. Without that comparison an old release could be passed off as a
  // new one.
  const Case cases[] = {
      {"replayed_older_release", [&] { return publish("0.16.6", file)["signature"].get<std::string>(); },
       "update signature rejected: the signed file is version 0.16.6, the feed offers 0.17.0"},
      {"other_key", [&] { return publish("0.17.0", file, {"--secret-key", other_key})["signature"].get<std::string>(); },
       "update signature rejected: signature was made with key "},
      {"no_version", [&] { return sign_with_comment(file, "timestamp:1700000000 file:talvex-launcher"); },
       "update signature rejected: the signed file names no version"},
      {"no_target", [&] { return sign_with_comment(file, "timestamp:1 file:talvex-launcher version:0.17.0"); },
       "update signature rejected: the signed file names no target"},
      {"other_platform",
       [&] { return publish("0.17.0", file, {"--artifact-target", "darwin-aarch64"})["signature"].get<std::string>(); },
       "update signature rejected: the signed file is for darwin-aarch64, not for " +
           std::string(this_os()) + "-" + std::string(this_arch())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    case_ = c.name;
    SilentPeer download;
    // c.signature() is evaluated before write_feed() runs, so the feed it may publish is
    // overwritten by the one that points at the silent peer.
    write_feed("0.17.0", download.url(), c.signature());
    std::vector<Json> events;
    auto installed = check_and_install(config(feed_url()), events);
    ASSERT_FALSE(installed);
    // Compares only as much as the row states: the text for another key goes on with a key that
    // changes from run to run.
    EXPECT_EQ(installed.error().substr(0, c.error.size()), c.error);
    // Together with the empty event list this shows that the refusal came from the feed and its
    // signature alone, before a connection was opened or Started was reported.
    EXPECT_FALSE(download.contacted()) << "the download was started";
    EXPECT_TRUE(events.empty());
    expect_installed_unchanged();
  }
}

TEST_F(UpdaterStackTest, AStalledDownloadEndsAtTheBoundAndLeavesNothing) {
  SilentPeer download;
  const auto summary = publish("0.16.6", artifact(std::string("\x7f" "ELF", 4) + "new"));
  // The version stays 0.16.6 so that the published signature still matches. Any mismatch would be
  // refused before the download, and the stall would not be reached.
  write_feed("0.16.6", download.url(), summary["signature"].get<std::string>());
  auto settings = config(feed_url());
  settings.stall_timeout = std::chrono::seconds(1);
  std::vector<Json> events;
  const auto started = std::chrono::steady_clock::now();
  auto installed = check_and_install(settings, events);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "update download failed: nothing received for 1 s");
  EXPECT_TRUE(download.contacted());
  // The lower bound shows that the updater really waited out its one second; the upper one leaves
  // room for the check and a slow machine.
  EXPECT_GE(took, std::chrono::seconds(1));
  EXPECT_LT(took, std::chrono::seconds(5));
  expect_installed_unchanged();
}

TEST_F(UpdaterStackTest, ADownloadThatNeverStallsStillEndsAtItsDeadline) {
  DrippingPeer download;
  const auto summary = publish("0.16.6", artifact(std::string("\x7f" "ELF", 4) + "new"));
  write_feed("0.16.6", download.url(), summary["signature"].get<std::string>());
  auto settings = config(feed_url());
  // A stall bound well above the drip's pace, so that only the deadline can end it, however busy
  // the machine is.
  settings.stall_timeout = std::chrono::seconds(5);
  settings.download_timeout = std::chrono::seconds(2);
  std::vector<Json> events;
  auto installed = check_and_install(settings, events);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "update download failed: not finished within 2 s");
  expect_installed_unchanged();
}

// Once a version was offered, an older one is a rolled-back or forged feed.
TEST_F(UpdaterStackTest, AFeedGoingBackBehindAnEarlierOfferIsRefused) {
  publish("0.17.0", artifact(std::string("\x7f" "ELF", 4) + "newer"));
  auto u = updater(feed_url());
  auto first = runtime_.block_on(u->check());
  ASSERT_TRUE(first && first->is_object()) << (first ? first->dump() : first.error());
  EXPECT_EQ((*first)["version"], "0.17.0");
  publish("0.16.6", artifact(std::string("\x7f" "ELF", 4) + "older"));
  auto second = runtime_.block_on(u->check());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "update feed refused: it offers 0.16.6 after offering 0.17.0");
}

TEST_F(UpdaterStackTest, ADownloadPastItsLimitIsRefused) {
  // 5004 bytes against a limit of 1000, with a valid signature, so size is what is left to refuse.
  const std::string content = std::string("\x7f" "ELF", 4) + std::string(5000, 'n');
  const auto summary = publish("0.16.6", artifact(content));
  // With a stated length the head already tells; chunked, the body does.
  for (const std::string prefix : {"", "/chunked"}) {
    SCOPED_TRACE(prefix.empty() ? "Content-Length" : "chunked");
    case_ = prefix.empty() ? "sized" : "chunked";
    // The artifact was published under the test's name, and case_ has just been changed to hold
    // this row's feed. The address therefore takes the name from gtest again instead of using
    // case_url().
    write_feed("0.16.6", cdn() + prefix + "/cases/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                             "/launcher/0.16.6/talvex-launcher",
               summary["signature"].get<std::string>());
    auto settings = config(feed_url());
    settings.max_download_bytes = 1000;
    std::vector<Json> events;
    auto installed = check_and_install(settings, events);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "update download failed: the download is larger than 1000 bytes");
    expect_installed_unchanged();
  }
}

TEST_F(UpdaterStackTest, StaleStagedFilesOfEarlierRunsAreSwept) {
  const fs::path folder = installed_.parent_path();
  // Three files for three rules: an old staged file of this launcher goes, a recent one stays
  // because another run may still be writing it, and a file with another prefix stays however old
  // it is.
  ASSERT_TRUE(core::write_file(folder / ".talvex-launcher.update-old123", "partial"));
  ASSERT_TRUE(core::write_file(folder / ".talvex-launcher.update-live45", "being written"));
  ASSERT_TRUE(core::write_file(folder / ".other.update-old678", "not ours"));
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // Set after the files are written, since writing would move the time back to now. Creating the
  // updater below is enough to start the sweep; no check is needed.
  fs::last_write_time(folder / ".talvex-launcher.update-old123", old);
  fs::last_write_time(folder / ".other.update-old678", old);
  (void)updater(feed_url());
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order. After sorting, the names with a leading dot come
  // first.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".other.update-old678", ".talvex-launcher.update-live45", "talvex-launcher"}));
}

// An executable this user may not replace: the offer still comes, marked for the package manager,
// and nothing is downloaded or replaced.
TEST_F(UpdaterStackTest, AnExecutableTheUserCannotReplaceIsLeftToThePackageManager) {
  SilentPeer download;
  const auto summary = publish("0.16.6", artifact(std::string("\x7f" "ELF", 4) + "new"));
  write_feed("0.16.6", download.url(), summary["signature"].get<std::string>());
  auto settings = config(feed_url());
  fs::path probed;
  // Stands in for the real permission check, so the outcome does not depend on the user running
  // the tests. It records the path to show that the configured executable is the one asked about.
  settings.can_replace = [&probed](const fs::path& path) {
    probed = path;
    return false;
  };
  auto u = updater(settings);
  auto record = runtime_.block_on(u->check());
  ASSERT_TRUE(record && record->is_object()) << (record ? record->dump() : record.error());
  EXPECT_EQ((*record)["version"], "0.16.6");
  EXPECT_EQ((*record)["packageManaged"], true);
  EXPECT_EQ(probed, installed_);
  // The handle is valid, so the refusal has to come from the installation step itself and not
  // merely from the packageManaged mark in the record.
  auto installed = runtime_.block_on(u->download_and_install((*record)["handle"], [](const Json&) {}));
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "the launcher at " + installed_.string() +
                                   " is not this user's to replace: its update comes through the system's package manager");
  EXPECT_FALSE(download.contacted());
  expect_installed_unchanged();
}

// Run by ctest inside a private mount namespace where TALVEX_READ_ONLY_INSTALL names a folder
// mounted read-only (see read_only_install.sh): root cannot write there either, so the real
// writability check is what decides.
TEST_F(UpdaterStackTest, AReadOnlyInstallationIsLeftToThePackageManager) {
  const char* folder = std::getenv("TALVEX_READ_ONLY_INSTALL");
  if (folder == nullptr) GTEST_SKIP() << "needs a read-only mount: run through the read_only_install test";
  const fs::path installed = fs::path(folder) / "talvex-launcher";
  // A missing file reads as "<missing>", so the comparison at the end also notices a file that was
  // created, not just one that was changed.
  const std::string before = core::read_file(installed).value_or("<missing>");
  EXPECT_FALSE(installed_is_replaceable(installed));
  // The counterpart on a writable folder: without it, a check that always said no would pass.
  EXPECT_TRUE(installed_is_replaceable(installed_));
  publish("0.16.6", artifact(std::string("\x7f" "ELF", 4) + "new"));
  auto settings = config(feed_url());
  settings.installed = installed;
  auto u = updater(settings);
  auto record = runtime_.block_on(u->check());
  ASSERT_TRUE(record && record->is_object()) << (record ? record->dump() : record.error());
  EXPECT_EQ((*record)["packageManaged"], true);
  auto refused = runtime_.block_on(u->download_and_install((*record)["handle"], [](const Json&) {}));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("its update comes through the system's package manager"), std::string::npos);
  EXPECT_EQ(core::read_file(installed).value_or("<missing>"), before);
}

}  // namespace
}  // namespace platform::updater
