// The stack's servers answer the way the launcher relies on: the CDN serves a release whose
// hashes are true, the identity provider signs a player in with PKCE and issues tokens the game
// API accepts, and the update feed verifies with minisign.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "http_probe.hpp"
#include "stack.hpp"

using nlohmann::json;
using stack_test::http_get;
using stack_test::http_post;
using talvex::testing::shared_stack;

namespace {

// A wrong status is recorded without ending the test. Text that is not JSON comes back as a
// discarded value instead of an exception, so callers notice it when they use the result.
json get_json(const std::string& url) {
  const auto reply = http_get(url, {"Cache-Control: no-cache"});
  EXPECT_EQ(reply.status, 200) << url;
  return json::parse(reply.body, nullptr, false);
}

// Follows the links in each channel's manifest and compares the downloaded bytes with the sizes
// and hashes the manifest declares.
TEST(StackCdn, ManifestDescribesTheFilesItServes) {
  const auto& stack = shared_stack();
  for (const std::string channel : {"live", "test"}) {
    SCOPED_TRACE(channel);
    const json manifest = get_json(stack.url("cdn") + "/" + channel + "/manifest.json");
    const json& target = manifest["releases"]["macos-arm64"];
    const auto package = http_get(target["url"].get<std::string>());
    ASSERT_EQ(package.status, 200);
    EXPECT_EQ(package.body.size(), target["size_bytes"].get<std::uint64_t>());
    // at() throws when the header is absent, which fails the test, so this also requires the plain
    // CDN location to announce a length.
    EXPECT_EQ(package.headers.at("content-length"), std::to_string(package.body.size()));
    EXPECT_EQ(stack_test::sha256_hex(package.body), target["sha256"].get<std::string>());
    // The two channels package the same target differently: live uses a zip, test a compressed
    // tar.
    EXPECT_TRUE(target["file_name"].get<std::string>().ends_with(channel == "live" ? ".zip" : ".tar.gz"));

    const json& minimap = manifest["modules"]["minimap"];
    const auto zip = http_get(minimap["zip_url"].get<std::string>());
    EXPECT_EQ(stack_test::sha256_hex(zip.body), minimap["sha256"].get<std::string>());
    EXPECT_EQ(zip.body.size(), minimap["size_bytes"].get<std::uint64_t>());

    const json& sprites = manifest["modules"]["sprites"];
    const json catalog = get_json(sprites["catalog_url"].get<std::string>());
    ASSERT_TRUE(catalog.is_array());
    // Counts the sprites actually compared. Without the check after the loop, a catalog with no
    // sprite entries would pass without a single download.
    int checked = 0;
    for (const json& entry : catalog) {
      if (entry["type"] != "sprite") continue;
      const auto file =
          http_get(sprites["base_url"].get<std::string>() + "/" + entry["file"].get<std::string>());
      EXPECT_EQ(stack_test::sha256_hex(file.body), entry["sha256"].get<std::string>()) << entry["file"];
      // Catalog entries may carry their length as either "size" or "size_bytes"; an entry has to
      // have one of them.
      EXPECT_EQ(file.body.size(), entry.contains("size") ? entry["size"].get<std::size_t>()
                                                         : entry["size_bytes"].get<std::size_t>());
      ++checked;
    }
    EXPECT_GT(checked, 10);
    for (const std::string locale : {"en-US.toml", "pt-BR.toml", "es-ES.toml"}) {
      EXPECT_EQ(http_get(manifest["modules"]["locales"]["base_url"].get<std::string>() + "/" + locale).status,
                200);
    }
  }
}

TEST(StackCdn, ChunkedLocationSendsTheSameBytesWithoutLength) {
  const auto& stack = shared_stack();
  const json manifest = get_json(stack.url("cdn") + "/live/manifest.json");
  const std::string url = manifest["releases"]["macos-arm64"]["url"].get<std::string>();
  const std::string path = url.substr(stack.url("cdn").size());
  // Chunks are HTTP/1.1's; over the main CDN (HTTP/2 with TLS) the body comes without a length.
  const auto plain = http_get(stack.url("cdnPlain") + "/chunked" + path);
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.headers.count("content-length"), 0u);
  EXPECT_EQ(plain.headers.at("transfer-encoding"), "chunked");
  EXPECT_EQ(stack_test::sha256_hex(plain.body), manifest["releases"]["macos-arm64"]["sha256"]);
  const auto reply = http_get(stack.url("cdnChunked") + path);
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers.count("content-length"), 0u);
  EXPECT_EQ(stack_test::sha256_hex(reply.body), manifest["releases"]["macos-arm64"]["sha256"]);
}

// The claims are decoded from the access token without checking its signature; whether the token
// is genuine is shown by the servers that accept or refuse it.
struct SignedIn {
  json tokens;
  json claims;  // access token payload
};

// 32 random bytes become 43 base64url characters, the shortest code verifier PKCE allows. Only the
// low 8 bits of each device() result are used.
std::string random_secret() {
  std::random_device device;
  std::string bytes(32, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(device());
  return stack_test::base64url(bytes);
}

// The whole authorization-code flow with PKCE as the launcher runs it, through a throwaway
// loopback receiver.
SignedIn sign_in(const std::string& account) {
  const auto& stack = shared_stack();
  // The verifier stays here until the token request. The authorization URL carries only its
  // SHA-256, taken over the 43 characters of text and not over the random bytes behind them.
  const std::string verifier = random_secret();
  const std::string state = random_secret();
  // Has to exist before the redirect address is built, because that address contains its port. It
  // is already listening when the constructor returns, so the redirect cannot arrive too early.
  stack_test::LoopbackReceiver receiver("signed in");
  const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(receiver.port()) + "/callback";
  const std::string authorize =
      stack.url("idp") + "/auth?" +
      stack_test::form_encode({{"response_type", "code"},
                               {"client_id", "talvex-launcher"},
                               {"redirect_uri", redirect_uri},
                               {"scope", "openid offline_access profile email groups"},
                               {"prompt", "consent"},
                               {"state", state},
                               {"nonce", random_secret()},
                               {"code_challenge", stack_test::base64url(stack_test::sha256(verifier))},
                               {"code_challenge_method", "S256"},
                               {"resource", stack.url("api")}});

  // The driver plays the browser: it logs the account in and follows the redirect to the receiver.
  // The failed expectations below do not stop the helper, so the report is printed with them.
  const json report = stack.sign_in(authorize, account);
  EXPECT_EQ(report["ok"], true) << report.dump();
  EXPECT_EQ(report["status"], 200) << report.dump();
  // This is the receiver's own reply text, which shows that the driver reached the receiver and
  // not some other page.
  EXPECT_EQ(report["body"], "signed in");
  // Waits for the receiver's thread and uses up the future, so it can be called only once per
  // receiver.
  const std::string target = receiver.target().get();
  EXPECT_TRUE(target.starts_with("/callback?code=")) << target;
  // The state has to return unchanged, which ties the answer to this authorization request.
  EXPECT_EQ(report["params"]["state"], state);
  EXPECT_EQ(report["params"]["iss"], stack.url("idp"));

  // Trades the code for tokens. The redirect address and the resource repeat those of the
  // authorization request, and the verifier lets the provider recompute the challenge.
  const auto exchange =
      http_post(stack.url("idp") + "/token",
                stack_test::form_encode({{"grant_type", "authorization_code"},
                                         {"client_id", "talvex-launcher"},
                                         {"code", report["params"]["code"].get<std::string>()},
                                         {"redirect_uri", redirect_uri},
                                         {"code_verifier", verifier},
                                         {"resource", stack.url("api")}}),
                {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"});
  EXPECT_EQ(exchange.status, 200) << exchange.body;
  SignedIn result;
  result.tokens = json::parse(exchange.body, nullptr, false);
  const std::string access = result.tokens.value("access_token", "");
  // The payload is the middle of three dot-separated parts. In "aa.bb.cc" the dots are at 2 and 5,
  // so substr(3, 2) returns "bb". It is unpadded base64url, which base64_decode accepts.
  const auto first_dot = access.find('.');
  const auto second_dot = access.find('.', first_dot + 1);
  result.claims = json::parse(
      stack_test::base64_decode(access.substr(first_dot + 1, second_dot - first_dot - 1)), nullptr, false);
  return result;
}

// The body is empty: the realm travels in the path and the player is identified by the bearer
// token alone.
stack_test::HttpReply handoff(const std::string& realm, const std::string& token) {
  return http_post(shared_stack().url("api") + "/realms/" + realm + "/api/v1/auth/launcher-handoff", "",
                   {"Authorization: Bearer " + token, "Accept: application/json"});
}

// While the CDN is stopped (a network cut in the tests) its ports stay taken, so that nothing
// started meanwhile gets them and the CDN starts again where the launcher expects it.
TEST(StackCdn, AStoppedCdnKeepsItsPortsForItsRestart) {
  std::string error;
  auto stack = talvex::testing::LocalStack::start(error, {"--sprites", "3"});
  ASSERT_NE(stack, nullptr) << error;
  const auto port = stack->info()["ports"]["cdn"].get<std::uint16_t>();
  ASSERT_TRUE(stack->set_cdn_running(false));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(other, 0);
  const int bound = ::bind(other, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int bind_error = errno;
  ::close(other);
  EXPECT_EQ(bound, -1) << "port " << port << " was free while the CDN was stopped";
  EXPECT_EQ(bind_error, EADDRINUSE);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  const int connected = ::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int connect_error = errno;
  ::close(client);
  EXPECT_EQ(connected, -1);
  EXPECT_EQ(connect_error, ECONNREFUSED);
  ASSERT_TRUE(stack->set_cdn_running(true));
  EXPECT_TRUE(get_json(stack->url("cdn") + "/live/manifest.json")["releases"].contains("macos-arm64"));
}

TEST(StackSignIn, PkceSignInGivesTokensTheGameApiAccepts) {
  auto& stack = shared_stack();
  const SignedIn alice = sign_in("alice");
  // The audience has to equal the resource named in the authorization request, which is the API's
  // own base URL.
  EXPECT_EQ(alice.claims["aud"], stack.url("api"));
  EXPECT_EQ(alice.claims["sub"], "alice");
  EXPECT_EQ(alice.claims["amr"], json::array({"pwd", "otp"}));
  ASSERT_TRUE(alice.tokens.contains("refresh_token"));
  ASSERT_TRUE(alice.tokens.contains("id_token"));

  const std::string token = alice.tokens["access_token"];
  const auto accepted = handoff("live", token);
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  const json answer = json::parse(accepted.body);
  EXPECT_FALSE(answer["handoffCode"].get<std::string>().empty());
  EXPECT_EQ(answer["expiresInSeconds"], 30);

  std::string tampered = token;
  // Changes one character near the end, inside the signature, and always to a different letter.
  // The very last character would be a poor choice, because some of its bits may be unused and a
  // change there could decode to the same signature.
  tampered[tampered.size() - 5] = tampered[tampered.size() - 5] == 'A' ? 'B' : 'A';
  EXPECT_EQ(handoff("live", tampered).status, 401);
  EXPECT_EQ(handoff("live", "").status, 401);

  const auto me = http_get(stack.url("idp") + "/me", {"Authorization: Bearer " + token});
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(json::parse(me.body)["preferred_username"], "alice");
  // The provider has to refuse the altered token as well, not just the game API.
  EXPECT_EQ(http_get(stack.url("idp") + "/me", {"Authorization: Bearer " + tampered}).status, 401);

  // Asks the API's control endpoint what it issued. The code returned to the launcher has to be
  // the first entry, which the refused calls above must not have displaced.
  const json state = stack.control("api", "state");
  EXPECT_EQ(state["issued"][0]["code"], answer["handoffCode"]);
}

TEST(StackSignIn, RealmModesAndMfaAnswerWithTheApiErrorBody) {
  auto& stack = shared_stack();
  const std::string bob = sign_in("bob").tokens["access_token"];
  // Affects the test realm of the shared stack until the reset below, so the calls in between
  // depend on this order.
  stack.control("api", "mode", {{"realm", "test"}, {"requireMfa", true}});
  const auto refused = handoff("test", bob);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(json::parse(refused.body)["code"], "mfa_required");
  EXPECT_EQ(handoff("live", bob).status, 200);  // modes are per realm

  // "ok" still expects 403: setting a mode leaves requireMfa in force, so once the realm is open
  // again bob is refused for the missing second factor.
  const std::vector<std::pair<std::string, long>> modes = {
      {"rate_limited", 429}, {"closed", 503}, {"ok", 403}};
  for (const auto& [mode, status] : modes) {
    stack.control("api", "mode", {{"realm", "test"}, {"mode", mode}});
    EXPECT_EQ(handoff("test", bob).status, status) << mode;
  }
  // The empty object matters: control() sends a POST for a body that is not null and a GET
  // otherwise.
  stack.control("api", "reset", json::object());
  EXPECT_EQ(handoff("test", bob).status, 200);
  // The reset also clears the request counters, so only the single handoff after it is counted.
  EXPECT_EQ(stack.control("api", "state")["counts"]["POST /realms/test/api/v1/auth/launcher-handoff"], 1);
}

// Sends a well-formed request for an account the provider does not know, so the refusal comes from
// the login and not from a bad parameter.
TEST(StackSignIn, UnknownAccountIsRefused) {
  const auto& stack = shared_stack();
  stack_test::LoopbackReceiver receiver("unused");
  // The challenge is just 32 fixed bytes in base64url. No verifier is needed, since the flow ends
  // before a code could be exchanged.
  const std::string authorize =
      stack.url("idp") + "/auth?" +
      stack_test::form_encode(
          {{"response_type", "code"},
           {"client_id", "talvex-launcher"},
           {"redirect_uri", "http://127.0.0.1:" + std::to_string(receiver.port()) + "/callback"},
           {"scope", "openid"},
           {"state", "s"},
           {"code_challenge", stack_test::base64url(std::string(32, 'x'))},
           {"code_challenge_method", "S256"},
           {"resource", stack.url("api")}});
  const json report = stack.sign_in(authorize, "mallory");
  EXPECT_EQ(report["ok"], false);
  EXPECT_EQ(report["status"], 401);
}

TEST(StackFeed, SignatureVerifiesWithMinisignAgainstThePublishedKey) {
  const auto& stack = shared_stack();
  const json feed = get_json(stack.url("feedUrl"));
  // Lies inside the stack's folder, so it is removed together with that folder once the stack has
  // stopped.
  const auto dir = std::filesystem::path(stack.dir()) / "feed-check";
  std::filesystem::create_directories(dir);
  // Each call replaces the earlier content of that name. The temporary stream closes at the end of
  // its statement, so the file is complete before minisign reads it.
  const auto write = [&](const std::string& name, const std::string& content) {
    std::ofstream(dir / name, std::ios::binary) << content;
    return (dir / name).string();
  };
  // The launcher gets the key as base64 of the public key file, exactly as stack.json has it.
  ASSERT_EQ(stack.url("feedPublicKey").size(), 152u);
  const std::string key = write("key.pub", stack_test::base64_decode(stack.url("feedPublicKey")));
  // The feed's top level has the same url and signature fields as a platform entry, so both kinds
  // go through one loop.
  std::vector<std::pair<std::string, json>> entries = {{"top-level", feed}};
  for (const auto& [name, entry] : feed["platforms"].items()) entries.emplace_back(name, entry);
  ASSERT_TRUE(feed["platforms"].contains(stack.url("feedTarget")));
  for (const auto& [name, entry] : entries) {
    SCOPED_TRACE(name);
    const auto download = http_get(entry["url"].get<std::string>());
    ASSERT_EQ(download.status, 200);
    const std::string file = write("artifact", download.body);
    // The feed carries the whole signature file as base64; minisign needs it decoded back into a
    // file.
    const std::string signature = write("artifact.minisig", stack_test::base64_decode(entry["signature"]));
    EXPECT_EQ(
        talvex::testing::run_command({"minisign", "-V", "-q", "-p", key, "-m", file, "-x", signature}).status,
        0);
    // Counter-check with one extra byte and the same signature and key. It shows that the success
    // above depends on the content of the download.
    write("artifact", download.body + "x");
    EXPECT_NE(
        talvex::testing::run_command({"minisign", "-V", "-q", "-p", key, "-m", file, "-x", signature}).status,
        0);
  }
}

TEST(StackContent, AnswersTheNewsQueriesPerLocaleAndSwitchesModes) {
  auto& stack = shared_stack();
  // Percent-encoded form of where[_status][equals]=published; the locale is appended at the end.
  const std::string devlogs =
      "/api/devlogs?limit=5&sort=-editionNumber&depth=1&where%5B_status%5D%5Bequals%5D=published&locale=";
  const std::string news =
      "/api/news?where%5Bcategory%5D%5Bequals%5D=patch_notes&limit=5&sort=-publishedAt&locale=";
  std::set<std::string> titles;
  for (const std::string locale : {"pt-BR", "en-US", "es-ES"}) {
    const json logs = get_json(stack.url("cms") + devlogs + locale);
    ASSERT_EQ(logs["docs"].size(), 5u);
    // Starts at 1 to compare each entry with the one before it. Five entries give four
    // comparisons, and equal edition numbers fail as well.
    for (std::size_t i = 1; i < logs["docs"].size(); ++i) {
      EXPECT_GT(logs["docs"][i - 1]["editionNumber"], logs["docs"][i]["editionNumber"]);
      EXPECT_EQ(logs["docs"][i]["_status"], "published");
    }
    // A set drops duplicates, so two locales answering with the same newest title would leave
    // fewer than three entries.
    titles.insert(logs["docs"][0]["title"].get<std::string>());
    const json notes = get_json(stack.url("cms") + news + locale);
    ASSERT_FALSE(notes["docs"].empty());
    for (const json& doc : notes["docs"]) EXPECT_EQ(doc["category"], "patch_notes");
  }
  EXPECT_EQ(titles.size(), 3u);  // each locale has its own text

  stack.control("cms", "mode", {{"mode", "error"}, {"status", 502}});
  EXPECT_EQ(http_get(stack.url("cms") + news + "en-US").status, 502);
  // The stack is shared by the tests of this process, so the error mode has to be lifted before
  // others query the content server.
  stack.control("cms", "reset", json::object());
  EXPECT_EQ(http_get(stack.url("cms") + news + "en-US").status, 200);
}

}  // namespace
