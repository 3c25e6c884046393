// Sign-in through `talvex-devhost serve --stdio` against the local stack, with the refresh token
// in gnome-keyring (this binary runs under with-keyring) or, without a session bus, in memory.
#include <gtest/gtest.h>

#include <regex>

#include "core/url/url.hpp"
#include "devhost_session.hpp"
#include "stack.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using talvex::testing::DevhostSession;
using talvex::testing::run_command;
using talvex::testing::shared_stack;

// Drives a devhost child process through sign-in, restore, renewal, logout and cancellation, and
// checks the outcome from three sides: the lines it prints, the item that secret-tool finds in the
// keyring, and the counters of the identity provider. start_login sends the command and takes the
// opened URL from the output, shared_stack().sign_in then plays the browser on that URL, and only
// after that is the answer to the command collected. The provider and the keyring item outlive a
// single test, so SetUp resets both before each one that runs.
constexpr const char* kSignedInPage = "Sign-in complete";

// The launcher's keyring item: the refresh token with the issuer and resource it belongs to.
json keyring_record() {
  const std::string text =
      run_command({"secret-tool", "lookup", "service", "com.talvex.launcher", "account", "oidc_refresh_token"}).output;
  // With no stored item the output is empty and becomes an empty object, so lookups with a default
  // work. Text that is not JSON gives a discarded value instead of a parse exception, and value()
  // on that throws, which fails the test.
  return text.empty() ? json::object() : json::parse(text, nullptr, false);
}
// An absent item and a record without the member both give "", so a comparison with "" means that
// no token is stored.
std::string keyring_token() { return keyring_record().value("refresh_token", ""); }

// Keys are method and path, as in "POST /token/revocation"; one the provider has not counted yet
// reads as 0. The state is fetched anew on each call, so two calls around a step measure that
// step.
int idp_count(const std::string& key) {
  const auto state = shared_stack().control("idp", "state");
  return state["counts"].value(key, 0);
}

int refresh_grants(const char* outcome) {
  const auto state = shared_stack().control("idp", "state");
  // The group has to be looked up with contains first, because operator[] on a const json object
  // needs a key that exists.
  return state["grants"].contains("refresh_token") ? state["grants"]["refresh_token"][outcome].get<int>() : 0;
}

// Goes to the provider directly and tells the devhost nothing, so its session and the keyring
// still hold the token until the next renewal is refused.
void revoke_at_provider(const std::string& refresh_token) {
  run_command({"curl", "-sS", "-X", "POST", shared_stack().url("idp") + "/token/revocation", "-d",
               "client_id=talvex-launcher", "--data-urlencode", "token=" + refresh_token});
}

bool is_event(const json& line) { return line.value("event", "") == "auth_login_url"; }
bool is_open(const json& line) { return line.contains("open"); }

class DevhostSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns before the lines below, so a run outside with-keyring does not clear the
    // launcher item of the user's own keyring.
    if (std::getenv("TALVEX_KEYRING_MODE") == nullptr) GTEST_SKIP() << "runs under with-keyring";
    // Tests compare absolute numbers, such as exactly one successful refresh grant, and these hold
    // only when counting starts afresh here.
    shared_stack().control("idp", "reset", json::object());
    shared_stack().control("idp", "mode", {{"accessTokenTtl", 300}});
    // An item left by an earlier test would otherwise be there for a new process to restore.
    run_command({"secret-tool", "clear", "service", "com.talvex.launcher", "account", "oidc_refresh_token"});
  }

  static json overrides() { return {{"issuerUrl", shared_stack().url("idp")}, {"apiResource", shared_stack().url("api")}}; }

  // Starts auth_start_login and answers the URL it opened (after its event); `from` is the
  // index of the first line to look at.
  std::string start_login(DevhostSession& host, int& id, std::size_t from = 0) {
    id = host.send("auth_start_login", overrides());
    std::size_t event_at = 0;
    std::size_t open_at = 0;
    // Both waits start at `from` rather than one after the other. A browser opened too early is
    // then found and reported by the index comparison, instead of ending in a timeout.
    const json event = host.wait_line(is_event, from, 30s, &event_at);
    const json open = host.wait_line(is_open, from, 30s, &open_at);
    // ASSERT_ macros need a function returning void, hence EXPECT_ here. After a timeout the line
    // is null and value() below throws, which ends the test as failed.
    EXPECT_TRUE(event.is_object() && open.is_object());
    EXPECT_LT(event_at, open_at);  // the interface hears of the URL before the browser opens
    const std::string url = open.value("open", "");
    EXPECT_EQ(event["payload"], json({{"authorizationUrl", url}}));
    return url;
  }

  // Runs a complete sign-in and returns the raw answer line, so that each caller judges the
  // session itself. The browser must finish before answer() is called, since the command stays
  // open until the redirect arrives.
  json sign_in(DevhostSession& host, const std::string& account) {
    int id = 0;
    const std::string url = start_login(host, id);
    const json report = shared_stack().sign_in(url, account);
    EXPECT_TRUE(report.value("ok", false)) << report.dump();
    EXPECT_EQ(report.value("status", 0), 200);
    EXPECT_NE(report.value("body", "").find(kSignedInPage), std::string::npos);
    return host.answer(id);
  }
};

TEST_F(DevhostSignIn, SignsInRestoresInANewProcessAndSignsOut) {
  DevhostSession first;
  ASSERT_TRUE(first.running());
  int id = 0;
  const std::string url = start_login(first, id);

  // The authorization request, parameter by parameter and in order.
  auto parsed = core::url::parse(url);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->origin() + parsed->pathname(), shared_stack().url("idp") + "/auth");
  const auto params = core::url::form_parse(parsed->query.value_or(""));
  std::vector<std::string> names;
  for (const auto& [name, value] : params) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"response_type", "client_id", "redirect_uri", "scope", "prompt", "state",
                                             "nonce", "code_challenge", "code_challenge_method", "resource"}));
  ASSERT_EQ(params.size(), 10u);
  EXPECT_EQ(params[0].second, "code");
  EXPECT_EQ(params[1].second, "talvex-launcher");
  EXPECT_TRUE(std::regex_match(params[2].second, std::regex(R"(http://127\.0\.0\.1:[0-9]+/callback)"))) << params[2].second;
  EXPECT_EQ(params[3].second, "openid offline_access profile email groups");
  EXPECT_EQ(params[4].second, "consent");
  for (std::size_t secret : {5u, 6u, 7u}) EXPECT_EQ(params[secret].second.size(), 43u) << params[secret].first;
  EXPECT_EQ(params[8].second, "S256");
  EXPECT_EQ(params[9].second, shared_stack().url("api"));
  EXPECT_NE(url.find("&scope=openid+offline_access+profile+email+groups&prompt=consent&"), std::string::npos);

  const json report = shared_stack().sign_in(url, "alice");
  ASSERT_TRUE(report.value("ok", false)) << report.dump();
  EXPECT_EQ(report.value("status", 0), 200);
  const json answer = first.answer(id);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  const json& session = answer["ok"];
  // Members in their fixed order, as printed.
  EXPECT_TRUE(std::regex_search(first.answer_text(id),
                                std::regex(R"("ok":\{"authenticated":true,"user":\{"sub":"alice","email":.*"mfaVerified":true\},)"
                                           R"("expiresAtEpochSecs":[0-9]+,"persistedInKeyring":true\}\}$)")))
      << first.answer_text(id);
  EXPECT_EQ(session["authenticated"], true);
  EXPECT_EQ(session["persistedInKeyring"], true);
  for (const json& line : first.lines()) EXPECT_NE(line.value("event", ""), "auth_keyring_unavailable");
  EXPECT_EQ(session["user"], json::parse(R"({"sub":"alice","email":"alice@talvex.test","emailVerified":true,
      "preferredUsername":"alice","name":"Alice Andrade","groups":["players","beta-testers"],"amr":["pwd","otp"],
      "mfaVerified":true})"));
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(session["expiresAtEpochSecs"].get<double>(), static_cast<double>(now + 300), 30.0);

  // The window came to the front after the sign-in: un-minimise, show, focus, in that order.
  std::vector<std::string> window;
  for (const auto& line : first.lines()) {
    if (line.contains("window")) window.push_back(line["window"]);
  }
  EXPECT_EQ(window, (std::vector<std::string>{"unminimize", "show", "focus"}));
  const json stored = keyring_record();
  EXPECT_FALSE(stored.value("refresh_token", "").empty()) << stored.dump();
  EXPECT_EQ(stored.value("issuer", ""), shared_stack().url("idp"));
  EXPECT_EQ(stored.value("resource", ""), shared_stack().url("api"));
  EXPECT_EQ(first.finish(), 0);

  // A new process asked by the page about another provider answers signed out without sending
  // the token anywhere (nothing listens on port 1: a request would be a network error) and
  // leaves it stored.
  DevhostSession second;
  const json elsewhere = second.answer(second.send("auth_get_session", {{"issuerUrl", "http://127.0.0.1:1"}}));
  EXPECT_EQ(elsewhere["ok"], json::parse(R"({"authenticated":false,"persistedInKeyring":false})")) << elsewhere.dump();
  EXPECT_EQ(keyring_record(), stored);

  // Named again, its own provider restores the session from the keyring.
  const json restored = second.answer(second.send("auth_get_session", overrides()));
  ASSERT_TRUE(restored.contains("ok")) << restored.dump();
  EXPECT_EQ(restored["ok"]["authenticated"], true);
  EXPECT_EQ(restored["ok"]["persistedInKeyring"], true);
  EXPECT_EQ(restored["ok"]["user"], session["user"]);
  EXPECT_EQ(refresh_grants("success"), 1);

  const int revocations = idp_count("POST /token/revocation");
  const json logout = second.answer(second.send("auth_logout", {{"issuerUrl", shared_stack().url("idp")}}));
  EXPECT_EQ(logout, json({{"id", logout["id"]}, {"ok", nullptr}}));
  EXPECT_EQ(idp_count("POST /token/revocation"), revocations + 1);
  EXPECT_EQ(keyring_token(), "");
  const json after = second.answer(second.send("auth_get_session"));
  EXPECT_EQ(after["ok"], json::parse(R"({"authenticated":false,"persistedInKeyring":false})"));
}

TEST_F(DevhostSignIn, RenewsAnExpiringSessionAndSignsOutWhenTheTokenWasRevoked) {
  // Must come after SetUp, which sets 300, and before the sign-in. With 60 seconds the session is
  // already due for renewal at the first auth_get_session.
  shared_stack().control("idp", "mode", {{"accessTokenTtl", 60}});  // expiring from the start
  DevhostSession host;
  const json signed_in = sign_in(host, "bob");
  ASSERT_TRUE(signed_in.contains("ok")) << signed_in.dump();
  EXPECT_EQ(signed_in["ok"]["user"]["mfaVerified"], false);
  EXPECT_EQ(signed_in["ok"]["user"]["emailVerified"], false);
  // Read before the renewal, which overwrites the stored item.
  const std::string first_token = keyring_token();

  const json renewed = host.answer(host.send("auth_get_session"));
  ASSERT_TRUE(renewed.contains("ok")) << renewed.dump();
  EXPECT_EQ(renewed["ok"]["authenticated"], true);
  EXPECT_EQ(renewed["ok"]["user"], signed_in["ok"]["user"]);
  EXPECT_EQ(refresh_grants("success"), 1);
  const std::string rotated = keyring_token();
  EXPECT_FALSE(rotated.empty());
  EXPECT_NE(rotated, first_token);  // the provider rotates refresh tokens; the new one was stored

  // The current token has to be revoked, as it is the one the next renewal sends. The refusal must
  // end the session and remove the item.
  revoke_at_provider(rotated);
  const json after = host.answer(host.send("auth_get_session"));
  EXPECT_EQ(after["ok"], json::parse(R"({"authenticated":false,"persistedInKeyring":false})")) << after.dump();
  // Shows that the signed-out answer followed a real refusal by the provider.
  EXPECT_EQ(refresh_grants("error"), 1);
  EXPECT_EQ(keyring_token(), "");
}

TEST_F(DevhostSignIn, WithoutASessionBusTheTokenIsKeptInMemory) {
  DevhostSession host({"DBUS_SESSION_BUS_ADDRESS"});
  const json signed_in = sign_in(host, "alice");
  ASSERT_TRUE(signed_in.contains("ok")) << signed_in.dump();
  EXPECT_EQ(signed_in["ok"]["authenticated"], true);
  EXPECT_EQ(signed_in["ok"]["persistedInKeyring"], false);
  // The interface hears, once, that this sign-in will not be remembered, with the keyring's reason.
  std::vector<json> notices;
  for (const json& line : host.lines()) {
    if (line.value("event", "") == "auth_keyring_unavailable") notices.push_back(line["payload"]);
  }
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_FALSE(notices[0].value("reason", "").empty()) << notices[0].dump();
  const json again = host.answer(host.send("auth_get_session"));
  EXPECT_EQ(again["ok"]["authenticated"], true);
  EXPECT_EQ(again["ok"]["persistedInKeyring"], false);
  EXPECT_EQ(keyring_token(), "");
  host.finish();

  DevhostSession next({"DBUS_SESSION_BUS_ADDRESS"});
  const json lost = next.answer(next.send("auth_get_session", overrides()));
  EXPECT_EQ(lost["ok"], json::parse(R"({"authenticated":false,"persistedInKeyring":false})"));
}

TEST_F(DevhostSignIn, ASecondSignInCancelsTheFirstAndCancelLoginEndsTheSecond) {
  DevhostSession host;
  // Cancelling with no sign-in under way is a success with a null result, not an error.
  const json nothing = host.answer(host.send("auth_cancel_login"));
  EXPECT_TRUE(nothing.contains("ok") && nothing["ok"].is_null()) << nothing.dump();

  int first_id = 0;
  const std::string first_url = start_login(host, first_id);
  // The second start_login looks from this index on. From 0 it would find the event and URL of the
  // first sign-in again and return first_url.
  const std::size_t seen = host.lines().size();
  int second_id = 0;
  const std::string second_url = start_login(host, second_id, seen);
  EXPECT_NE(first_url, second_url);
  EXPECT_EQ(host.answer(first_id)["error"], "login_cancelled: Browser sign-in was cancelled.");

  // The first sign-in's receiver is gone: the provider's redirect to it finds nobody.
  const json late = shared_stack().sign_in(first_url, "alice");
  // A report without a status reads as 0 and passes too, which covers a connection that nobody
  // accepted.
  EXPECT_NE(late.value("status", 0), 200) << late.dump();

  const json cancelled = host.answer(host.send("auth_cancel_login"));
  EXPECT_TRUE(cancelled["ok"].is_null());
  EXPECT_EQ(host.answer(second_id)["error"], "login_cancelled: Browser sign-in was cancelled.");
  for (const auto& line : host.lines()) EXPECT_FALSE(line.contains("window")) << line.dump();  // no reveal
}

TEST_F(DevhostSignIn, RefusedOverridesAndArgumentsChangeNothing) {
  DevhostSession host;
  EXPECT_EQ(host.answer(host.send("auth_get_session", {{"issuerUrl", "ftp://idp.example"}}))["error"],
            "invalid_config: OIDC issuer URL must use https (or http only for loopback), got 'ftp'");
  EXPECT_EQ(host.answer(host.send("auth_start_login", {{"apiResource", "https://api.example/?x"}}))["error"],
            "invalid_config: API URL must not contain query parameters or fragments");
  EXPECT_EQ(host.answer(host.send("auth_logout", {{"issuerUrl", "https://user:pw@idp.example"}}))["error"],
            "invalid_config: OIDC issuer URL must not contain embedded userinfo credentials");
  // Only the presence of an error is checked, since its text is not part of what this test fixes.
  const json wrong_type = host.answer(host.send("auth_get_session", {{"issuerUrl", 5}}));
  EXPECT_TRUE(wrong_type.contains("error")) << wrong_type.dump();
  for (const auto& line : host.lines()) EXPECT_FALSE(is_open(line) || is_event(line));
}

}  // namespace
