/*
 * Runs hand-built tokens through the ID token steps: decoding the payload, checking its claims and
 * turning them into a user record. The helpers wrap a payload into a three-part token and fold a
 * result into one string, so that a table row needs a single expected text. Claim checks start
 * from a set that passes and spoil it for the rule under test, against a fixed current time. The
 * later tests cover the fallback from claims to an earlier record to defaults, and the key order
 * of the JSON form.
 */
#include <gtest/gtest.h>

#include "auth/oidc/claims.hpp"
#include "core/crypto.hpp"

namespace auth {
namespace {

using core::Json;

// Takes raw text rather than JSON, so that a payload which does not parse can be wrapped too. The
// first and last parts are constants: no signature is computed here.
std::string jwt_with_payload_text(const std::string& payload) {
  return "eyJhbGciOiJSUzI1NiJ9." + core::base64url_encode(payload) + ".c2ln";
}
std::string jwt(const Json& payload) { return jwt_with_payload_text(payload.dump()); }

// Success becomes "ok" without the payload, which lets one table column hold both good and bad
// expectations.
std::string error_text(const AuthResult<Json>& result) { return result ? "ok" : result.error().display(); }

TEST(DecodeJwtPayload, RefusesEveryMalformedShapeWithItsText) {
  const std::pair<std::string, const char*> cases[] = {
      {"abc", "invalid_id_token: Malformed JWT (missing payload)"},
      {"", "invalid_id_token: Malformed JWT (missing payload)"},
      {"a.b", "invalid_id_token: Malformed JWT (missing signature)"},
      {"a..c", "invalid_id_token: Malformed JWT structure"},
      {".b.c", "invalid_id_token: Malformed JWT structure"},
      {"a.b.", "invalid_id_token: Malformed JWT structure"},
      {"a.b.c.d", "invalid_id_token: Malformed JWT structure"},
      {"a.e30=.c", "invalid_id_token: Invalid base64url JWT payload"},     // padding
      {"a.e3+.c", "invalid_id_token: Invalid base64url JWT payload"},      // foreign alphabet
      {"a.e31.c", "invalid_id_token: Invalid base64url JWT payload"},      // non-canonical trailing bits
      {jwt_with_payload_text("{\"a\":"), "invalid_id_token: Invalid JSON in JWT payload"},
      {jwt_with_payload_text("[1,2]"), "invalid_id_token: JWT payload must be a JSON object"},
      {jwt_with_payload_text("\"text\""), "invalid_id_token: JWT payload must be a JSON object"},
      {jwt_with_payload_text("{\"sub\":\"x\"}"), "ok"},
      {"a.e30.c", "ok"},
  };
  // The last row passes with single letters around its payload, so the outer parts must be present
  // but are not decoded. The number of parts decides the first texts: one part lacks a payload,
  // two lack a signature, four are malformed.
  for (const auto& [token, expected] : cases) EXPECT_EQ(error_text(decode_jwt_payload(token)), expected) << token;
  EXPECT_EQ((*decode_jwt_payload(jwt({{"sub", "x"}, {"n", 5}})))["n"], 5);
}

// A fixed time passed in as the current one, which keeps the expiry rows exact to the second.
constexpr std::int64_t kNow = 1'700'000'000;

// The baseline that passes all checks; it expires 300 seconds after kNow. A change here must be
// matched in the default arguments of validate().
Json valid_claims() {
  return {{"iss", "https://id.example.org"}, {"aud", "talvex-launcher"}, {"exp", kNow + 300}, {"nonce", "n-1"},
          {"sub", "user-1"}};
}

// The defaults agree with valid_claims(), so a test names only what it varies. Passing
// std::nullopt as the nonce means that no nonce is expected.
std::string validate(const Json& claims, std::optional<std::string> nonce = std::string("n-1"),
                     const char* issuer = "https://id.example.org", const char* client = "talvex-launcher") {
  return error_text(validate_id_token_claims(jwt(claims), issuer, client, nonce, kNow));
}

TEST(ValidateIdTokenClaims, ChecksIssuerAudienceExpiryAndNonceInOrder) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    const char* expected;
  };
  // Expiry has a tolerance of 60 seconds, and its edge still passes: kNow - 60 is accepted, kNow -
  // 61 is expired. The row at INT64_MAX guards the sum, since adding 60 to that value does not fit
  // in 64 bits. An exp that is text, a fraction type or too large for int64 is reported as
  // missing, not as expired.
  const Case cases[] = {
      {"valid", [](Json&) {}, "ok"},
      {"issuer with trailing slash", [](Json& c) { c["iss"] = " https://id.example.org/ "; }, "ok"},
      {"no iss", [](Json& c) { c.erase("iss"); }, "invalid_id_token: Missing 'iss' claim"},
      {"numeric iss", [](Json& c) { c["iss"] = 5; }, "invalid_id_token: Missing 'iss' claim"},
      {"other iss", [](Json& c) { c["iss"] = "https://evil.example/"; },
       "invalid_id_token: Issuer mismatch: expected 'https://id.example.org', got 'https://evil.example'"},
      {"iss differs in case", [](Json& c) { c["iss"] = "https://ID.example.org"; },
       "invalid_id_token: Issuer mismatch: expected 'https://id.example.org', got 'https://ID.example.org'"},
      {"no aud", [](Json& c) { c.erase("aud"); }, "invalid_id_token: Audience ('aud') does not match talvex-launcher"},
      {"aud padded", [](Json& c) { c["aud"] = "talvex-launcher "; },
       "invalid_id_token: Audience ('aud') does not match talvex-launcher"},
      {"aud one-element array", [](Json& c) { c["aud"] = Json::array({"talvex-launcher"}); }, "ok"},
      {"aud array without azp", [](Json& c) { c["aud"] = Json::array({"talvex-launcher", "other"}); },
       "invalid_id_token: Audience ('aud') does not match talvex-launcher"},
      {"aud array with azp",
       [](Json& c) {
         // With more than one audience, azp has to name the client as well; the client's place in
         // the array does not matter.
         c["aud"] = Json::array({"other", "talvex-launcher"});
         c["azp"] = "talvex-launcher";
       },
       "ok"},
      {"aud array with other azp",
       [](Json& c) {
         // The client is listed in aud, yet azp names someone else, so being listed is not enough.
         c["aud"] = Json::array({"other", "talvex-launcher"});
         c["azp"] = "other";
       },
       "invalid_id_token: Audience ('aud') does not match talvex-launcher"},
      {"aud array lacking client", [](Json& c) { c["aud"] = Json::array({"other"}); },
       "invalid_id_token: Audience ('aud') does not match talvex-launcher"},
      {"no exp", [](Json& c) { c.erase("exp"); }, "invalid_id_token: Missing 'exp' claim"},
      {"exp as text", [](Json& c) { c["exp"] = std::to_string(kNow + 300); }, "invalid_id_token: Missing 'exp' claim"},
      {"exp with fraction", [](Json& c) { c["exp"] = static_cast<double>(kNow + 300); },
       "invalid_id_token: Missing 'exp' claim"},
      {"exp beyond int64", [](Json& c) { c["exp"] = 18446744073709551615ull; }, "invalid_id_token: Missing 'exp' claim"},
      {"exp at int64 max", [](Json& c) { c["exp"] = INT64_MAX; }, "ok"},
      {"exp + 60 == now", [](Json& c) { c["exp"] = kNow - 60; }, "ok"},
      {"exp + 60 < now", [](Json& c) { c["exp"] = kNow - 61; }, "invalid_id_token: ID token is expired"},
      {"negative exp", [](Json& c) { c["exp"] = -5; }, "invalid_id_token: ID token is expired"},
      {"no nonce", [](Json& c) { c.erase("nonce"); }, "invalid_nonce: OIDC ID token nonce verification failed."},
      {"other nonce", [](Json& c) { c["nonce"] = "n-2"; }, "invalid_nonce: OIDC ID token nonce verification failed."},
      {"longer nonce", [](Json& c) { c["nonce"] = "n-1x"; }, "invalid_nonce: OIDC ID token nonce verification failed."},
      {"numeric nonce", [](Json& c) { c["nonce"] = 1; }, "invalid_nonce: OIDC ID token nonce verification failed."},
      // The first failing check wins: a wrong issuer is reported even when aud and exp are bad too.
      {"several faults",
       [](Json& c) {
         c["iss"] = "https://x";
         c.erase("aud");
         c["exp"] = 1;
       },
       "invalid_id_token: Issuer mismatch: expected 'https://id.example.org', got 'https://x'"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row, so that one row's change cannot leak into the next.
    Json claims = valid_claims();
    c.change(claims);
    EXPECT_EQ(validate(claims), c.expected) << c.name;
  }
}

TEST(ValidateIdTokenClaims, WithoutANonceAnyNonceClaimPassesAndTheClaimsComeBack) {
  Json claims = valid_claims();
  // A number would fail if a nonce were expected, as the "numeric nonce" row above shows.
  claims["nonce"] = 42;
  // Called directly because validate() reduces the result to text, and the returned claims are
  // needed here.
  auto result = validate_id_token_claims(jwt(claims), "https://id.example.org", "talvex-launcher", std::nullopt, kNow);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["sub"], "user-1");
  // The audience text names the built-in client whatever client id is configured.
  EXPECT_EQ(validate(valid_claims(), std::nullopt, "https://id.example.org", "another-client"),
            "invalid_id_token: Audience ('aud') does not match talvex-launcher");
}

TEST(ExtractStringArrayClaim, KeepsTrimmedDistinctStringsInOrder) {
  // Traced through: "a" is kept, " a " trims to the same text and is dropped, 5 and null are not
  // strings, and the empty and blank entries vanish, which leaves a and b.
  const Json claims = {{"groups", Json::array({"a", " a ", "", 5, "b", nullptr, "  "})}, {"single", "x"}};
  EXPECT_EQ(extract_string_array_claim(claims, "groups"), (std::vector<std::string>{"a", "b"}));
  // A lone string is not treated as a list of one; a wrong type, a missing claim and a non-object
  // all give an empty list.
  EXPECT_TRUE(extract_string_array_claim(claims, "single").empty());
  EXPECT_TRUE(extract_string_array_claim(claims, "missing").empty());
  EXPECT_TRUE(extract_string_array_claim(Json::array({"groups"}), "groups").empty());
}

TEST(DecodeAccessClaims, OpaqueTokensGiveNothingAndJwtsGiveTheirAmr) {
  const AccessClaims opaque = decode_access_claims_and_amr("opaque-token");
  EXPECT_FALSE(opaque.claims);
  EXPECT_TRUE(opaque.amr.empty());
  const AccessClaims decoded = decode_access_claims_and_amr(jwt({{"sub", "s"}, {"amr", {"pwd", "otp", "pwd"}}}));
  ASSERT_TRUE(decoded.claims);
  // The second "pwd" is dropped and the first keeps its place.
  EXPECT_EQ(decoded.amr, (std::vector<std::string>{"pwd", "otp"}));
}

TEST(ExtractUserFromClaims, FillsEveryFieldFromClaimsThenEarlierThenDefaults) {
  const Json claims = {{"sub", " user-1 "},         {"email", " a@b.example "}, {"email_verified", true},
                       {"preferred_username", "ace"}, {"name", "Ace Player"},     {"groups", {"testers", "testers"}},
                       {"amr", {"pwd"}}};
  auto user = extract_user_from_claims(claims, {"pwd", "otp"}, std::nullopt);
  ASSERT_TRUE(user);
  // The amr list passed in wins over the claim, which holds only "pwd"; its "otp" entry is what
  // sets the last field to true.
  EXPECT_EQ(*user, (AuthUserDto{"user-1", "a@b.example", true, "ace", "Ace Player", {"testers"}, {"pwd", "otp"}, true}));

  // An empty list argument falls back to the amr claim, and that one has no "otp".
  auto from_claims_amr = extract_user_from_claims(claims, {}, std::nullopt);
  ASSERT_TRUE(from_claims_amr);
  EXPECT_EQ(from_claims_amr->amr, (std::vector<std::string>{"pwd"}));
  EXPECT_FALSE(from_claims_amr->mfa_verified);

  const AuthUserDto earlier{"old-sub", "old@example", true, "", "", {"g"}, {"otp"}, true};
  // The claims present are all unusable: a blank email, text in place of a boolean, a number in
  // place of a name. The others, sub included, are absent, so the whole earlier record comes
  // through.
  const Json sparse = {{"email", "  "}, {"email_verified", "yes"}, {"name", 7}};
  auto inherited = extract_user_from_claims(sparse, {}, earlier);
  ASSERT_TRUE(inherited);
  // Empty earlier texts are taken as they are; nothing is made up when an earlier record exists.
  EXPECT_EQ(*inherited, earlier);
}

TEST(ExtractUserFromClaims, MakesUpAUsernameFromSubAndNeedsSomeSub) {
  auto made_up = extract_user_from_claims(Json{{"sub", "ab-12_cd34efGH"}}, {}, std::nullopt);
  ASSERT_TRUE(made_up);
  // The name takes the letters and digits of sub, cut to eight: "ab-12_cd34efGH" becomes
  // "ab12cd34efGH" and then "ab12cd34".
  EXPECT_EQ(made_up->preferred_username, "player_ab12cd34");
  EXPECT_EQ(made_up->name, "player_ab12cd34");
  EXPECT_EQ(made_up->email, "");
  EXPECT_FALSE(made_up->email_verified);
  EXPECT_TRUE(made_up->groups.empty());

  auto symbols_only = extract_user_from_claims(Json{{"sub", "--__"}}, {}, std::nullopt);
  ASSERT_TRUE(symbols_only);
  // Nothing is left of "--__" once the symbols go, so the name stands without an underscore or
  // suffix.
  EXPECT_EQ(symbols_only->preferred_username, "player");

  // A blank, a numeric and an absent sub, and claims that are no object, end in the same error
  // because no earlier record can supply one.
  for (const Json& claims : {Json{{"sub", "   "}}, Json{{"sub", 5}}, Json::object(), Json::array({"sub"})}) {
    auto missing = extract_user_from_claims(claims, {}, std::nullopt);
    ASSERT_FALSE(missing) << claims;
    EXPECT_EQ(missing.error().display(), "invalid_id_token: Token is missing required 'sub' claim");
  }
}

TEST(ExtractUserFromClaims, MfaNeedsTheExactOtpEntry) {
  // Entries are compared whole and with their case, so "OTP" and "otp-sms" do not count.
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"pwd", "otp"}, true}, {{"OTP"}, false}, {{"otp-sms"}, false}, {{}, false}, {{"pwd"}, false},
  };
  for (const auto& [amr, expected] : cases) {
    auto user = extract_user_from_claims(Json{{"sub", "s"}}, amr, std::nullopt);
    ASSERT_TRUE(user);
    EXPECT_EQ(user->mfa_verified, expected);
  }
}

TEST(Records, SerialiseWithFixedKeysAndOrder) {
  const AuthUserDto user{"s", "e@x", false, "p", "n", {}, {"pwd"}, false};
  // The comparison is on the dumped text, so the order of keys matters: sorted by name, amr would
  // come first.
  EXPECT_EQ(to_json(user).dump(),
            R"({"sub":"s","email":"e@x","emailVerified":false,"preferredUsername":"p","name":"n","groups":[],)"
            R"("amr":["pwd"],"mfaVerified":false})");
  // Signed out, the user and the expiry are left out altogether rather than written as null.
  EXPECT_EQ(to_json(AuthSessionDto::signed_out()).dump(), R"({"authenticated":false,"persistedInKeyring":false})");
  const AuthSessionDto session{true, user, 1700000900, true};
  const Json json = to_json(session);
  // The first 29 characters run up to and including the colon after "user", which pins the two
  // leading keys without repeating the user's JSON.
  EXPECT_EQ(json.dump().substr(0, 29), R"({"authenticated":true,"user":)");
  EXPECT_EQ(json["expiresAtEpochSecs"], 1700000900);
  EXPECT_EQ(json.back(), true);
  EXPECT_EQ(std::prev(json.end()).key(), "persistedInKeyring");
}

}  // namespace
}  // namespace auth
