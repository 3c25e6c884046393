#include "crash_report/redaction.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "env_guard.hpp"

namespace crash_report {
namespace {

using crash_report_test::EnvGuard;

struct LineCase {
  const char* name;
  std::string input;
  std::string expected;
};

// Failure messages name the case and its input instead of dumping the struct's bytes.
void PrintTo(const LineCase& line, std::ostream* out) { *out << line.name << ": \"" << line.input << '"'; }

class RedactLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(RedactLine, GivesExpectedLine) {
  EXPECT_EQ(redact_line_credentials(GetParam().input), GetParam().expected);
}

const std::string kJwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjMifQ.c2lnbmF0dXJlLXZhbHVl";

INSTANTIATE_TEST_SUITE_P(
    Rules, RedactLine,
    ::testing::Values(
        // Credential keys and values.
        LineCase{"json_member", R"({"handoff_code":"hc-123","x":1})", R"({"handoff_code":"<REDACTED>","x":1})"},
        LineCase{"escaped_json", R"(body="{\"handoffCode\":\"hc-9\",\"n\":2}")",
                 R"(body="{\"handoffCode\":\"<REDACTED>\",\"n\":2}")"},
        LineCase{"query_keeps_rest", "GET /cb?access_token=tok123&state=xyz&n=1",
                 "GET /cb?access_token=<REDACTED>&state=<REDACTED>&n=1"},
        LineCase{"longer_key_ending_in_a_name", "my_access_token=abc", "my_access_token=<REDACTED>"},
        LineCase{"other_letter_case_is_a_key", "AccessToken=abc", "AccessToken=<REDACTED>"},
        LineCase{"name_inside_a_key_is_not_its_end", "token_count=3 tokens=4", "token_count=3 tokens=4"},
        LineCase{"hyphen_prefix_is_a_boundary", "x-refresh_token: 'a b c' tail", "x-refresh_token: '<REDACTED>' tail"},
        LineCase{"spaces_around_separator", "refreshToken  =  r1;next", "refreshToken = <REDACTED>;next"},
        LineCase{"quote_with_escape_inside", R"(id_token="a\"b" end)", R"(id_token="<REDACTED>" end)"},
        LineCase{"unterminated_quote_takes_rest", R"(code_verifier="abc def ghi)", R"(code_verifier="<REDACTED>)"},
        LineCase{"unterminated_escaped_quote", R"(accountToken=\"abc def)", R"(accountToken=\"<REDACTED>)"},
        LineCase{"empty_value_still_marked", "account_token=&x=1", "account_token=<REDACTED>&x=1"},
        LineCase{"no_separator_no_match", "access_token is set", "access_token is set"},
        LineCase{"two_pairs", "access_token=a&refresh_token=b", "access_token=<REDACTED>&refresh_token=<REDACTED>"},
        // Bearer tokens.
        LineCase{"authorization_header", "Authorization: Bearer abc.def-123", "Authorization: Bearer <REDACTED>"},
        LineCase{"bearer_any_case_equals", "auth=BEARER=tok&x", "auth=BEARER=<REDACTED>"},
        LineCase{"bearer_underscore_boundary", "x_bearer tok", "x_bearer <REDACTED>"},
        LineCase{"bearer_letter_prefix", "xbearer tok", "xbearer tok"},
        LineCase{"lone_bearer_at_end", "scheme is Bearer", "scheme is Bearer"},
        LineCase{"bearer_then_quote", "Bearer \"tok\"", "Bearer \"tok\""},
        // JSON Web Tokens.
        LineCase{"jwt_three_parts", "token " + kJwt + " end", "token <REDACTED> end"},
        LineCase{"jwt_after_dot", "x." + kJwt, "x.<REDACTED>"},
        LineCase{"jwt_two_parts_both_eyj", "t=eyJhbGciOiJIUzI1NiJ9.eyJzdWIi", "t=<REDACTED>"},
        // (Mid-line: at the end of a line a long "eyJ" run is taken as the start of a split token.)
        LineCase{"jwt_two_parts_second_not_eyj", "eyJhbGciOiJIUzI1NiJ9.abcdef end", "eyJhbGciOiJIUzI1NiJ9.abcdef end"},
        LineCase{"jwt_too_short", "eyJhbGci.eyJz.sig end", "eyJhbGci.eyJz.sig end"},
        LineCase{"jwt_no_dot", "eyJhbGciOiJIUzI1NiJ9abcdefgh end", "eyJhbGciOiJIUzI1NiJ9abcdefgh end"},
        LineCase{"jwt_double_dot", "eyJhbGciOiJIUzI1NiJ9..eyJzdWIiOiIx end", "eyJhbGciOiJIUzI1NiJ9..eyJzdWIiOiIx end"},
        LineCase{"jwt_trailing_dot", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIi. end", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIi. end"},
        LineCase{"jwt_glued_to_word", "x" + kJwt + " end", "x" + kJwt + " end"},
        // Flags and word pass.
        LineCase{"password_next_word", "client --password hunter2 --verbose", "client --password <REDACTED> --verbose"},
        LineCase{"password_equals", "client --password=hunter2", "client --password=<REDACTED>"},
        LineCase{"quoted_flag_equals_loses_quotes", "cmd \"-p=secret\"", "cmd -p=<REDACTED>"},
        LineCase{"quoted_flag_hides_next", "cmd '-a' acct x", "cmd '-a' <REDACTED> x"},
        LineCase{"trailing_flag_kept", "run --password", "run --password"},
        LineCase{"flag_after_flag", "-p -p x", "-p <REDACTED> x"},
        LineCase{"similar_flag_untouched", "--passwords x -pa=1", "--passwords x -pa=1"},
        LineCase{"spacing_collapsed", "  a   b\t\tc  ", "a b c"},
        LineCase{"only_white_space", " \t  ", ""},
        // The scan treats every white space the word pass splits on alike.
        LineCase{"no_break_space_around_separator", "access_token\u00A0=\u00A0secret", "access_token = <REDACTED>"},
        LineCase{"bearer_em_space", "Bearer\u2003tok", "Bearer <REDACTED>"}),
    [](const auto& info) { return std::string(info.param.name); });

// What the base rules miss, always hidden: keys in any letter case, percent-encoded separators,
// every Authorization scheme, cookies, user information in URLs, the sign-in's code and state.
INSTANTIATE_TEST_SUITE_P(
    Wider, RedactLine,
    ::testing::Values(
        LineCase{"upper_case_key", "ACCESS_TOKEN=abc123 next", "ACCESS_TOKEN=<REDACTED> next"},
        LineCase{"mixed_case_json_key", R"({"Refresh_Token": "r-9"})", R"({"Refresh_Token": "<REDACTED>"})"},
        LineCase{"encoded_separator", "redirect=cb%3Faccess_token%3Dtok-1%26n%3D2 x",
                 "redirect=cb%3Faccess_token%3D<REDACTED> x"},
        LineCase{"jwt_after_encoded_separator", "t%3D" + kJwt + " x", "t%3D<REDACTED> x"},
        LineCase{"basic_scheme", "Authorization: Basic dXNlcjpwYXNz", "Authorization: Basic <REDACTED>"},
        LineCase{"digest_scheme_to_line_end", R"(authorization: Digest username="u", response="6629fae4")",
                 "authorization: Digest <REDACTED>"},
        LineCase{"token_scheme_in_json", R"({"Authorization":"Token abc","n":1})",
                 R"({"Authorization":"Token <REDACTED>","n":1})"},
        LineCase{"header_without_scheme", "Proxy-Authorization: c2VjcmV0", "Proxy-Authorization: <REDACTED>"},
        LineCase{"bearer_header_as_before", "Authorization: Bearer abc.def-123", "Authorization: Bearer <REDACTED>"},
        LineCase{"cookie", "Cookie: sid=abc; theme=dark", "Cookie: <REDACTED>"},
        LineCase{"set_cookie", "< set-cookie: sid=abc; Path=/; HttpOnly", "< set-cookie: <REDACTED>"},
        LineCase{"cookie_word_alone", "cookie jar is empty", "cookie jar is empty"},
        LineCase{"url_user_info", "GET https://user:pa55@cdn.example/x", "GET https://<REDACTED>@cdn.example/x"},
        LineCase{"url_without_user_info", "GET https://cdn.example/a@b", "GET https://cdn.example/a@b"},
        LineCase{"query_code_and_state", "GET /callback?code=c-123&state=s-456&iss=x",
                 "GET /callback?code=<REDACTED>&state=<REDACTED>&iss=x"},
        LineCase{"code_outside_a_query", "exit code=3 state=ok", "exit code=3 state=ok"},
        LineCase{"query_tokens", "x?refresh_token=r1&id_token=i1", "x?refresh_token=<REDACTED>&id_token=<REDACTED>"}),
    [](const auto& info) { return std::string(info.param.name); });

// Forms a client or a library really writes: keys with prefixes and hyphens, other names,
// other separators, quoting escaped twice, percent-encoding once or twice, XML, fragments.
INSTANTIATE_TEST_SUITE_P(
    MoreForms, RedactLine,
    ::testing::Values(
        LineCase{"env_variable", "TALVEX_REFRESH_TOKEN=rt-1 next", "TALVEX_REFRESH_TOKEN=<REDACTED> next"},
        LineCase{"prefixed_key", "oidc_refresh_token=rt-2&n=1", "oidc_refresh_token=<REDACTED>&n=1"},
        LineCase{"hyphenated_header", "x-refresh-token: rt-3 end", "x-refresh-token: <REDACTED> end"},
        LineCase{"client_secret", R"({"client_secret":"cs-4"})", R"({"client_secret":"<REDACTED>"})"},
        LineCase{"api_key", "api_key=ak-5 apiKey: ak-6", "api_key=<REDACTED> apiKey: <REDACTED>"},
        LineCase{"password", "login password=pw-7;", "login password=<REDACTED>;"},
        LineCase{"generic_token", "?token=tk-8&x=1", "?token=<REDACTED>&x=1"},
        LineCase{"fat_arrow", R"(access_token => "at-9", x)", R"(access_token => "<REDACTED>", x)"},
        LineCase{"encoded_underscore", "access%5Ftoken=at-10 x", "access%5Ftoken=<REDACTED> x"},
        LineCase{"double_encoded_separator", "cb%3Frefresh_token%253Drt-11 x", "cb%3Frefresh_token%253D<REDACTED> x"},
        LineCase{"double_encoded_jwt", "t%253D" + kJwt + " x", "t%253D<REDACTED> x"},
        LineCase{"json_escaped_twice", R"(m="{\\\"refresh_token\\\":\\\"rt-12\\\",\\\"n\\\":1}")",
                 R"(m="{\\\"refresh_token\\\":\\\"<REDACTED>\\\",\\\"n\\\":1}")"},
        LineCase{"xml_element", "<r><refresh_token>rt-13</refresh_token><n>1</n></r>",
                 "<r><refresh_token><REDACTED></refresh_token><n>1</n></r>"},
        LineCase{"fragment_code", "GET /cb#code=c-14&state=s-15", "GET /cb#code=<REDACTED>&state=<REDACTED>"},
        LineCase{"matrix_code", "GET /cb;code=c-16", "GET /cb;code=<REDACTED>"},
        LineCase{"bearer_colon", "Bearer: bt-17 end", "Bearer: <REDACTED> end"},
        LineCase{"pem_on_one_line", R"({"k":"-----BEGIN PRIVATE KEY-----\nMIIEvQ\n-----END PRIVATE KEY-----\n"})",
                 R"({"k":"-----BEGIN PRIVATE KEY-----<REDACTED>-----END PRIVATE KEY-----\n"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// What goes on over several lines: a private-key block, a token a wrapped log split, and a value
// the launcher handed out, wherever it stands.
TEST(RedactSensitiveText, SecretsOverSeveralLinesAndRememberedValues) {
  EnvGuard env;
  env.set("HOME", std::nullopt);
  env.set("USERPROFILE", std::nullopt);
  EXPECT_EQ(redact_sensitive_text("key:\n-----BEGIN RSA PRIVATE KEY-----\nMIIEow\nAKCAQ\n-----END RSA PRIVATE KEY-----\nafter"),
            "key:\n-----BEGIN RSA PRIVATE KEY-----<REDACTED>\n-----END RSA PRIVATE KEY-----\nafter");
  const std::string split = "id " + kJwt.substr(0, 30) + "\n" + kJwt.substr(30) + " tail\nnext";
  EXPECT_EQ(redact_sensitive_text(split), "id <REDACTED>\n<REDACTED> tail\nnext");
  EXPECT_EQ(redact_sensitive_text("one eyJhbGciOiJIUzI1NiJ9.\neyJzdWIiOiIxMjMifQ.\nc2ln end"),
            "one <REDACTED>\n<REDACTED>\n<REDACTED> end");

  EXPECT_EQ(redact_sensitive_text("payload hc-0a1b2c3d4e sent"), "payload hc-0a1b2c3d4e sent");
  remember_secret_value("hc-0a1b2c3d4e");
  remember_secret_value("short");  // too short to be told from ordinary words
  EXPECT_EQ(redact_sensitive_text("payload hc-0a1b2c3d4e sent; xhc-0a1b2c3d4ey short"),
            "payload <REDACTED> sent; x<REDACTED>y short");
}

TEST(RedactSensitiveText, AValueOnTheLineAfterItsKeyIsHidden) {
  EnvGuard env;
  env.set("HOME", std::nullopt);
  env.set("USERPROFILE", std::nullopt);
  EXPECT_EQ(redact_sensitive_text("{\n  \"access_token\":\n    \"tok-1\",\n  \"n\": 1\n}"),
            "{\n\"access_token\":<REDACTED>\n\"<REDACTED>\",\n\"n\": 1\n}");
  // Only the very next line: the one after it is ordinary text again.
  EXPECT_EQ(redact_sensitive_text("id_token=\nsecret rest\nplain words"), "id_token=<REDACTED>\n<REDACTED> rest\nplain words");
}

// A client log as it may really look, with every kind of secret in it; none survives, and the
// ordinary lines stay readable.
TEST(RedactSensitiveText, RealisticClientLog) {
  EnvGuard env;
  env.set("HOME", "/home/player");
  env.set("USERPROFILE", std::nullopt);
  const std::string secrets[] = {"hc-7f3a9", "at-55e1", "rt-c0ffee", kJwt, "dXNlcjpwYXNz", "sid=91ab",
                                 "pa55word", "auth-code-42", "st-981", "hunter2", "6629fae4", "rt-env-1",
                                 "rt-hdr-2", "cs-3", "ak-4", "rt-xml-5", "MIIEow", "c-frag-6", kJwt.substr(30)};
  const std::string log =
      "[12:00:01] Talvex Client v1.4.2 starting, data in /home/player/.local/share/talvex\n"
      "[12:00:01] handoff payload: {\"handoff_code\":\"hc-7f3a9\"}\n"
      "[12:00:02] GET https://api.example/session?ACCESS_TOKEN=at-55e1&n=1\n"
      "[12:00:02] token response: {\n"
      "  \"refresh_token\":\n"
      "    \"rt-c0ffee\",\n"
      "  \"id_token\": \"" + kJwt + "\"\n"
      "}\n"
      "[12:00:03] > Authorization: Basic dXNlcjpwYXNz\n"
      "[12:00:03] > Authorization: Digest username=\"p\", response=\"6629fae4\"\n"
      "[12:00:03] < Set-Cookie: sid=91ab; Path=/; HttpOnly\n"
      "[12:00:04] fetching https://player:pa55word@cdn.example/pack.zip\n"
      "[12:00:04] callback /cb?code=auth-code-42&state=st-981\n"
      "[12:00:05] relaunch: talvex --password hunter2 --safe-mode\n"
      "[12:00:05] env TALVEX_REFRESH_TOKEN=rt-env-1 LANG=C\n"
      "[12:00:05] > x-refresh-token: rt-hdr-2\n"
      "[12:00:05] config {\\\"client_secret\\\":\\\"cs-3\\\",\\\"api_key\\\":\\\"ak-4\\\"}\n"
      "[12:00:05] soap <refresh_token>rt-xml-5</refresh_token>\n"
      "[12:00:05] key -----BEGIN EC PRIVATE KEY-----\n"
      "MIIEow\n"
      "-----END EC PRIVATE KEY-----\n"
      "[12:00:05] callback /cb#code=c-frag-6\n"
      "[12:00:05] id " + kJwt.substr(0, 30) + "\n" + kJwt.substr(30) + "\n"
      "[12:00:06] renderer: 144 fps, exit code=0\n";
  const std::string redacted = redact_sensitive_text(log);
  for (const auto& secret : secrets) EXPECT_EQ(redacted.find(secret), std::string::npos) << secret << "\n" << redacted;
  EXPECT_NE(redacted.find("Talvex Client v1.4.2 starting, data in <HOME>/.local/share/talvex"), std::string::npos);
  EXPECT_NE(redacted.find("renderer: 144 fps, exit code=0"), std::string::npos);
  EXPECT_EQ(redact_sensitive_text(redacted), redacted);
}

TEST(RedactSensitiveText, SplitsJoinsAndDropsNul) {
  EnvGuard env;
  env.set("HOME", std::nullopt);
  env.set("USERPROFILE", std::nullopt);
  EXPECT_EQ(redact_sensitive_text(std::string("a\0b  c\r\nsecond\n\nlast\n", 21)), "ab c\nsecond\n\nlast");
  EXPECT_EQ(redact_sensitive_text("keep\rcr"), "keep cr");  // a lone carriage return is white space
  EXPECT_EQ(redact_sensitive_text("x access_token=1\ny Bearer 2"), "x access_token=<REDACTED>\ny Bearer <REDACTED>");
  EXPECT_EQ(redact_sensitive_text(""), "");
}

TEST(RedactSensitiveText, ReplacesHomeFolders) {
  EnvGuard env;
  env.set("HOME", " /Users/tester// ");
  env.set("USERPROFILE", "C:\\Users\\Bob\\");
  EXPECT_EQ(redact_sensitive_text("log at /Users/tester/Library/Logs and /Users/tester"),
            "log at <HOME>/Library/Logs and <HOME>");
  EXPECT_EQ(redact_sensitive_text(R"(C:\Users\Bob\a C:/Users/Bob/b {"p":"C:\\Users\\Bob\\c"})"),
            R"(<USERPROFILE>\a <USERPROFILE>/b {"p":"<USERPROFILE>\\c"})");
  // A secret glued to the end of the home path is still found.
  EXPECT_EQ(redact_sensitive_text("/Users/tester" + kJwt), "<HOME><REDACTED>");
  EXPECT_EQ(redact_sensitive_text("/Users/testeraccess_token=abc"), "<HOME>access_token=<REDACTED>");
}

TEST(RedactLineCredentials, IsItsOwnRedaction) {
  // Collapsing the white space after "Bearer" brings the next value up to it; the result must
  // already be what a second redaction would give.
  for (std::string_view line : {"tok --p=Bearer  ;-p=<REDACT\x13)\"IUzQx", "Authorization: Bearer   ;x=1"}) {
    const std::string once = redact_line_credentials(line);
    EXPECT_EQ(redact_line_credentials(once), once) << line;
  }
}

TEST(RedactSensitiveText, ShortHomeValuesAreIgnored) {
  EnvGuard env;
  env.set("USERPROFILE", std::nullopt);
  for (const char* home : {"/", "//", " / ", "a", ""}) {
    env.set("HOME", home);
    EXPECT_EQ(redact_sensitive_text("/usr/bin/a and a/b"), "/usr/bin/a and a/b") << "HOME=" << home;
  }
}

TEST(TailCharsSafe, KeepsWholeCharacters) {
  const std::string long_text = std::string(904, 'x') + std::string(4096, 'y');
  EXPECT_EQ(tail_chars_safe(long_text, 4096), std::string(4096, 'y'));
  EXPECT_EQ(tail_chars_safe("0123456789", 4096), "0123456789");
  EXPECT_EQ(tail_chars_safe("0123456789", 0), "");
  // "é" is two bytes, "€" three: the tail counts characters, not bytes.
  EXPECT_EQ(tail_chars_safe("aé€b", 3), "é€b");
  EXPECT_EQ(tail_chars_safe("aé€b", 2), "€b");
}

}  // namespace
}  // namespace crash_report
