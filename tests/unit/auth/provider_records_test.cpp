/*
 * Checks how answers from the token endpoint and the launcher-handoff endpoint become records or
 * errors. Both interpreters take a plain HTTP status and a body, so no server is needed. Two
 * helpers flatten each result into one line of text, and tables of status, body and expected line
 * cover the cases. A success status with an unusable body is reported as 502, while refusals of
 * the token endpoint keep the status they came with.
 */
#include <gtest/gtest.h>

#include "auth/service/provider_records.hpp"

namespace auth {
namespace {

// Optional fields that are absent print as "-", so a row can tell a missing value from an empty
// one. On failure the number printed is the status inside the error, which can differ from the one
// passed in.
std::string token_outcome(long status, std::string_view body) {
  auto result = interpret_token_answer(status, body);
  if (!result) return std::to_string(result.error().status) + " " + result.error().message;
  std::string text = "access=" + result->access_token;
  text += " expires=" + (result->expires_in ? std::to_string(*result->expires_in) : std::string("-"));
  text += " refresh=" + result->refresh_token.value_or("-");
  text += " id=" + result->id_token.value_or("-");
  return text;
}

TEST(TokenEndpointAnswer, DecodesSuccessAndExplainsFailures) {
  // A null optional counts as absent. For refusals, message comes before error: an array is joined
  // with "; " without its blank entries, so ["a"," ","b"] gives "a; b". A blank string or an
  // object falls through to error, but the array [" ",5] gives the general text even though error
  // is set. A code that is not a string also leads to the general text, and error_description is
  // not shown.
  const std::tuple<long, const char*, const char*> cases[] = {
      {200, R"({"access_token":"a"})", "access=a expires=- refresh=- id=-"},
      {200, R"({"access_token":"a","expires_in":300,"refresh_token":"r","id_token":"i","token_type":"Bearer"})",
       "access=a expires=300 refresh=r id=i"},
      {201, R"({"access_token":"a","expires_in":null,"refresh_token":null,"id_token":null})",
       "access=a expires=- refresh=- id=-"},
      {200, R"({"token_type":"Bearer"})", "502 Invalid token endpoint JSON: missing field `access_token`"},
      {200, R"({"access_token":5})", "502 Invalid token endpoint JSON: invalid type for field `access_token`, expected a string"},
      {200, R"({"access_token":"a","expires_in":-1})",
       "502 Invalid token endpoint JSON: invalid type for field `expires_in`, expected an unsigned integer"},
      {200, R"({"access_token":"a","expires_in":1.5})",
       "502 Invalid token endpoint JSON: invalid type for field `expires_in`, expected an unsigned integer"},
      {200, R"(["a"])", "502 Invalid token endpoint JSON: expected a JSON object"},
      {400, R"({"error":"invalid_grant","error_description":"grant request is invalid"})", "400 invalid_grant"},
      {400, "<html>oops</html>", "400 Token endpoint rejected request with HTTP 400"},
      {401, "", "401 Token endpoint rejected request with HTTP 401"},
      {500, R"({"message":"  down for maintenance "})", "500 down for maintenance"},
      {503, R"({"message":["a"," ","b"],"error":"e"})", "503 a; b"},
      {503, R"({"message":[" ", 5],"error":"e"})", "503 Token endpoint rejected request with HTTP 503"},
      {503, R"({"message":"  ","error":" e "})", "503 e"},
      {503, R"({"message":{"x":1},"error":"e"})", "503 e"},
      {503, R"({"code":"c"})", "503 Token endpoint rejected request with HTTP 503"},
      {503, R"({"code":5,"error":"e"})", "503 Token endpoint rejected request with HTTP 503"},
  };
  for (const auto& [status, body, expected] : cases) {
    EXPECT_EQ(token_outcome(status, body), expected) << status << " " << body;
  }
  const auto invalid_json = interpret_token_answer(200, "{");
  ASSERT_FALSE(invalid_json);
  // Only the prefix is compared, which leaves the wording of the JSON reader free to change.
  EXPECT_TRUE(invalid_json.error().message.starts_with("Invalid token endpoint JSON: ")) << invalid_json.error().message;
}

TEST(TokenEndpointFailure, StatusZeroIsANetworkError) {
  // Status 0 stands for a request that got no HTTP answer, so it maps to network_error and no
  // number is shown; a real status appears in brackets.
  EXPECT_EQ((TokenEndpointFailure{0, "Couldn't connect"}).to_auth_error().display(), "network_error: Couldn't connect");
  EXPECT_EQ((TokenEndpointFailure{500, "boom"}).to_auth_error().display(), "api_error (500): boom");
}

// Success prints the code and its lifetime in seconds, failure the display text of the error, so
// one table can hold both.
std::string handoff_outcome(long status, std::string_view body) {
  auto result = interpret_handoff_answer(status, body);
  if (!result) return result.error().display();
  return result->code + " " + std::to_string(result->expires_in_seconds);
}

TEST(HandoffAnswer, DecodesBothSpellingsAndTheArrayForm) {
  // Each member may be spelled in camel or snake case, and the two may be mixed in one object.
  // Giving both spellings of one member is a duplicate, reported under the camel name. The code is
  // trimmed before the check for emptiness, so "   " is refused like "". A missing lifetime
  // becomes 30, in the array form too, where the code comes first and the seconds are optional.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"handoffCode":"abc","expiresInSeconds":45})", "abc 45"},
      {R"({"handoff_code":"  xyz  "})", "xyz 30"},
      {R"({"handoffCode":"abc","expires_in_seconds":10,"other":1})", "abc 10"},
      {R"(["abc", 12])", "abc 12"},
      {R"(["abc"])", "abc 30"},
      {R"({"handoffCode":""})", "api_error (502): Empty handoff code returned by API"},
      {R"({"handoffCode":"   "})", "api_error (502): Empty handoff code returned by API"},
      {R"({"expiresInSeconds":5})", "api_error (502): Invalid launcher-handoff payload: missing field `handoffCode`"},
      {R"({"handoffCode":"a","handoff_code":"b"})",
       "api_error (502): Invalid launcher-handoff payload: duplicate field `handoffCode`"},
      {R"({"handoffCode":1})",
       "api_error (502): Invalid launcher-handoff payload: invalid type for field `handoffCode`, expected a string"},
      {R"({"handoffCode":"a","expiresInSeconds":"5"})",
       "api_error (502): Invalid launcher-handoff payload: invalid type for field `expiresInSeconds`, expected an "
       "unsigned integer"},
      {R"([])", "api_error (502): Invalid launcher-handoff payload: invalid length 0, expected 1 or 2 elements"},
      {R"(["a",1,2])", "api_error (502): Invalid launcher-handoff payload: invalid length 3, expected 1 or 2 elements"},
  };
  // Every body here arrives with status 200, so the 502 in the errors comes from the interpreter
  // and not from the answer.
  for (const auto& [body, expected] : cases) EXPECT_EQ(handoff_outcome(200, body), expected) << body;

  // The strict reader refuses a member given twice under the same spelling too.
  const std::string duplicate = handoff_outcome(200, R"({"handoffCode":"a","handoffCode":"b"})");
  // The prefix is enough here, since the JSON reader refuses the text before the member names are
  // looked at.
  EXPECT_TRUE(duplicate.starts_with("api_error (502): Invalid launcher-handoff payload: ")) << duplicate;
  EXPECT_TRUE(handoff_outcome(200, "not json").starts_with("api_error (502): Invalid launcher-handoff payload: "));
}

TEST(HandoffAnswer, MapsRefusalsByStatus) {
  // 401 has a fixed text and ignores the body. 403 depends on code, compared without regard to
  // case: "MFA_Required" gives mfa_required, while another code or an empty body gives forbidden.
  // 429 and 503 have kinds of their own, and the other statuses here become api_error with the
  // number. The text is taken from message, then error, then a general sentence, so the 404 row
  // shows "No route" and not "not_found".
  const std::tuple<long, const char*, const char*> cases[] = {
      {401, R"({"message":"anything"})",
       "session_expired: Your session has expired or was revoked. Please sign in again."},
      {403, R"({"code":"MFA_Required","message":"Enable two-factor sign-in"})", "mfa_required: Enable two-factor sign-in"},
      {403, R"({"code":"mfa_required"})", "mfa_required: Launcher handoff failed with HTTP 403"},
      {403, R"({"code":"banned","message":"No entry"})", "forbidden: No entry"},
      {403, "", "forbidden: Launcher handoff failed with HTTP 403"},
      {429, R"({"error":"slow down"})", "rate_limited: slow down"},
      {503, R"({"message":["Realm closed","back soon"]})", "realm_closed: Realm closed; back soon"},
      {500, "<html>", "api_error (500): Launcher handoff failed with HTTP 500"},
      {404, R"({"error":"not_found","message":"No route"})", "api_error (404): No route"},
  };
  for (const auto& [status, body, expected] : cases) EXPECT_EQ(handoff_outcome(status, body), expected) << body;
}

}  // namespace
}  // namespace auth
