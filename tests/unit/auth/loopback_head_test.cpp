#include <gtest/gtest.h>

#include "auth/loopback/request_head.hpp"

namespace auth::loopback {
namespace {

// The state the listener expects. The rows below try it with the last character changed, with one
// added and left out.
constexpr const char* kState = "expected-state";

// There are two layers: an empty optional means that the request decided nothing, otherwise it
// holds a result with the code or an error. The first star reaches that result and the second the
// code.
std::string outcome_text(const LoopbackAnswer& answer) {
  if (!answer.outcome) return "none";
  return *answer.outcome ? "code " + **answer.outcome : answer.outcome->error().display();
}

TEST(HeadBuffer, CompletesOnBlankLineAndCapsAt8192Bytes) {
  HeadBuffer complete;
  // This ends with one line break; the blank line exists only once the second one arrives.
  EXPECT_EQ(complete.append("GET / HTTP/1.1\r\nHost: x\r\n"), HeadBuffer::State::NeedMore);
  EXPECT_EQ(complete.append("\r\n"), HeadBuffer::State::Complete);  // the terminator spans two reads

  HeadBuffer exact;
  // Seven reads make 7168 bytes. The eighth reaches 8192 without a blank line, and reaching the
  // cap is already too large.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(exact.append(std::string(1024, 'a')), HeadBuffer::State::NeedMore);
  EXPECT_EQ(exact.append(std::string(1024, 'a')), HeadBuffer::State::TooLarge);
  EXPECT_EQ(exact.bytes().size(), 8192u);

  // A terminator inside the first 8192 bytes is found even if the read brought more.
  HeadBuffer long_read;
  // 8188 bytes plus the 4 of the terminator make exactly 8192, the last position where it still
  // counts. The 500 bytes after it are cut off.
  const std::string head = std::string(8188, 'a') + "\r\n\r\n";
  EXPECT_EQ(long_read.append(head + std::string(500, 'b')), HeadBuffer::State::Complete);
  EXPECT_EQ(long_read.bytes().size(), 8192u);

  // One that would only end past the cap is dropped with the excess bytes.
  HeadBuffer past_cap;
  // Here the terminator would end at byte 8194, so just its first two bytes fit under the cap.
  EXPECT_EQ(past_cap.append(std::string(8190, 'a') + "\r\n\r\n"), HeadBuffer::State::TooLarge);
}

TEST(ParseOriginFormTarget, AcceptsOnlyPathsOnTheLoopbackOrigin) {
  // A null path means that the target is refused. Dot segments are resolved, but percent escapes
  // stay as written, so /%63allback does not turn into /callback. A target starting with two
  // slashes is refused because it would name another host.
  const std::pair<const char*, const char*> cases[] = {
      {"/callback?code=1", "/callback"},
      {"/./callback", "/callback"},
      {"/a/../callback", "/callback"},
      {"/%63allback", "/%63allback"},
      {"", nullptr},
      {"callback", nullptr},
      {"//evil.example/callback", nullptr},
      {"http://127.0.0.1/callback", nullptr},
      {"*", nullptr},
      {"/\\evil.example/x", "//evil.example/x"},  // a backslash is a slash, but the host stays
      {"/@evil.example", "/@evil.example"},
  };
  for (const auto& [target, path] : cases) {
    auto url = parse_origin_form_target(target);
    if (path == nullptr) {
      EXPECT_FALSE(url) << target;
    } else {
      ASSERT_TRUE(url) << target;
      EXPECT_EQ(url->pathname(), path) << target;
      // Matters most for the backslash and "@" rows, where the text looks as if it named a host
      // but stays in the path.
      EXPECT_EQ(url->host, "127.0.0.1");
    }
  }
}

TEST(ExtractCallbackParams, DecodesTrimsAndKeepsTheLastNonEmptyValue) {
  // Traced for code: "+abc+" decodes to " abc " and trims to "abc", the empty "code=" after it
  // does not replace it, and "Code" is a different name. Likewise the bare "state" at the end
  // leaves "s t" in place.
  auto url = parse_origin_form_target(
      "/callback?code=+abc+&code=&state=s%20t&error=access_denied&error_description=User%20cancelled"
      "&Code=upper&&noequals&state");
  ASSERT_TRUE(url);
  const CallbackParams params = extract_callback_params(*url);
  EXPECT_EQ(params.code, "abc");
  EXPECT_EQ(params.state, "s t");
  EXPECT_EQ(params.error, "access_denied");
  EXPECT_EQ(params.error_description, "User cancelled");

  auto repeated = parse_origin_form_target("/callback?code=first&code=second");
  // Both values are non-empty, so the later one wins.
  EXPECT_EQ(extract_callback_params(*repeated).code, "second");
  auto none = parse_origin_form_target("/callback");
  const CallbackParams empty = extract_callback_params(*none);
  EXPECT_FALSE(empty.code || empty.state || empty.error || empty.error_description);
}

TEST(AnswerRequestHead, MapsEveryRequestToItsStatusAndOutcome) {
  struct Case {
    std::string head;
    const char* status;
    const char* content_type;
    const char* outcome;
  };
  const char* plain = "text/plain; charset=utf-8";
  const char* html = "text/html; charset=utf-8";
  const Case cases[] = {
      {"POST /callback?code=c&state=expected-state HTTP/1.1\r\n\r\n", "405 Method Not Allowed", plain, "none"},
      {"get /callback?code=c&state=expected-state HTTP/1.1\r\n\r\n", "405 Method Not Allowed", plain, "none"},
      {"\r\n\r\n", "405 Method Not Allowed", plain, "none"},
      {"GET\r\n\r\n", "400 Bad Request", plain, "none"},
      {"GET //callback HTTP/1.1\r\n\r\n", "400 Bad Request", plain, "none"},
      {"GET http://127.0.0.1/callback?code=c&state=expected-state HTTP/1.1\r\n\r\n", "400 Bad Request", plain, "none"},
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", "404 Not Found", plain, "none"},
      {"GET /callback/ HTTP/1.1\r\n\r\n", "404 Not Found", plain, "none"},
      // Not this sign-in's state: the failure page, and no outcome (the wait goes on).
      {"GET /callback?code=c HTTP/1.1\r\n\r\n", "400 Bad Request", html, "none"},
      {"GET /callback?code=c&state=expected-statX HTTP/1.1\r\n\r\n", "400 Bad Request", html, "none"},
      {"GET /callback?code=c&state=expected-state2 HTTP/1.1\r\n\r\n", "400 Bad Request", html, "none"},
      {"GET /callback?state=expected-state&error=access_denied&error_description=User%20cancelled&code=c "
       "HTTP/1.1\r\n\r\n",
       "400 Bad Request", html, "provider_error: access_denied (User cancelled)"},
      {"GET /callback?state=expected-state&code=+abc+&code= HTTP/1.1\r\n\r\n", "200 OK", html, "code abc"},
      {"GET /./callback?state=expected-state&code=x HTTP/1.1\r\n\r\n", "200 OK", html, "code x"},
      // Runs of white space separate the words; the version and headers are not looked at.
      {"GET \t /callback?state=expected-state&code=x\r\nHost: evil\r\n\r\n", "200 OK", html, "code x"},
      {"GET /callback?state=expected-state HTTP/1.1\r\n\r\n", "400 Bad Request", html,
       "invalid_callback: Missing authorization code in callback"},
  };
  for (const auto& c : cases) {
    const LoopbackAnswer answer = answer_request_head(c.head, kState);
    EXPECT_EQ(answer.status_line, c.status) << c.head;
    EXPECT_EQ(answer.content_type, c.content_type) << c.head;
    EXPECT_EQ(outcome_text(answer), c.outcome) << c.head;
  }
}

// RFC 9207: a callback naming another issuer is refused before its code is used; one naming
// the expected issuer, or none, goes on.
TEST(AnswerRequestHead, AnIssuerInTheCallbackMustBeTheExpectedOne) {
  constexpr std::string_view kIssuer = "http://127.0.0.1:4000";
  const struct {
    const char* query;
    const char* outcome;
  } cases[] = {
      {"state=expected-state&code=c&iss=http%3A%2F%2F127.0.0.1%3A4000", "code c"},
      {"state=expected-state&code=c", "code c"},
      {"state=expected-state&code=c&iss=https%3A%2F%2Fevil.example",
       "invalid_callback: Authorization response came from another issuer than the one signed in with"},
      // The same issuer written with a trailing slash (providers whose issuer ends in "/").
      {"state=expected-state&code=c&iss=http%3A%2F%2F127.0.0.1%3A4000%2F", "code c"},
      {"state=expected-state&code=c&iss=http%3A%2F%2F127.0.0.1%3A40000",
       "invalid_callback: Authorization response came from another issuer than the one signed in with"},
      {"state=expected-state&code=c&iss=http%3A%2F%2F127.0.0.1%3A4000%2Fother",
       "invalid_callback: Authorization response came from another issuer than the one signed in with"},
      {"state=expected-state&error=access_denied&iss=https%3A%2F%2Fevil.example",
       "invalid_callback: Authorization response came from another issuer than the one signed in with"},
      // The state is checked first: a forged callback learns nothing about the issuer check.
      {"state=wrong&code=c&iss=https%3A%2F%2Fevil.example", "none"},
  };
  for (const auto& c : cases) {
    const LoopbackAnswer answer =
        answer_request_head("GET /callback?" + std::string(c.query) + " HTTP/1.1\r\n\r\n", kState, kIssuer);
    EXPECT_EQ(outcome_text(answer), c.outcome) << c.query;
  }
}

// A provider that says it names itself in every authorization response: one without "iss" is
// refused, one naming it goes on.
TEST(AnswerRequestHead, AnIssuerTheProviderAdvertisesIsRequired) {
  constexpr std::string_view kIssuer = "http://127.0.0.1:4000";
  const std::pair<const char*, const char*> cases[] = {
      {"state=expected-state&code=c", "invalid_callback: Authorization response did not name its issuer"},
      {"state=expected-state&error=access_denied", "invalid_callback: Authorization response did not name its issuer"},
      {"state=expected-state&code=c&iss=http%3A%2F%2F127.0.0.1%3A4000", "code c"},
      {"state=wrong&code=c", "none"},
  };
  for (const auto& [query, outcome] : cases) {
    const LoopbackAnswer answer =
        answer_request_head("GET /callback?" + std::string(query) + " HTTP/1.1\r\n\r\n", kState, kIssuer, true);
    EXPECT_EQ(outcome_text(answer), outcome) << query;
  }
}

TEST(AnswerRequestHead, PagesCarryTheirTextsAndNeverTheProviderErrorCode) {
  // An error code with no description, so the page has to do without the provider's wording; the
  // code must not appear in it.
  const LoopbackAnswer denied =
      answer_request_head("GET /callback?state=expected-state&error=secret_code_xyz HTTP/1.1\r\n\r\n", kState);
  EXPECT_NE(denied.body.find("<title>Talvex Launcher \u2014 Sign-in Failed</title>"), std::string::npos);
  EXPECT_NE(denied.body.find("<p>You may close this tab and return to the Talvex Launcher.</p>"), std::string::npos);
  EXPECT_EQ(denied.body.find("secret_code_xyz"), std::string::npos);

  // The description decodes to <script>'1'&" and, unlike the code, is shown on the page, so all
  // five special characters must come out as entities.
  const LoopbackAnswer scripted = answer_request_head(
      "GET /callback?state=expected-state&error=x&error_description=%3Cscript%3E'1'%26%22 HTTP/1.1\r\n\r\n", kState);
  EXPECT_NE(scripted.body.find("<p>&lt;script&gt;&#39;1&#39;&amp;&quot;</p>"), std::string::npos);
  EXPECT_EQ(scripted.body.find("<script>"), std::string::npos);

  const LoopbackAnswer signed_in = answer_request_head("GET /callback?state=expected-state&code=c HTTP/1.1\r\n\r\n", kState);
  EXPECT_NE(signed_in.body.find("<h1>Sign-in complete</h1>"), std::string::npos);
  // The gold border marks the normal page; the failure below is told apart by its red heading
  // colour.
  EXPECT_NE(signed_in.body.find("border:1px solid #c89b3c;"), std::string::npos);
  // The code itself is not echoed to the page.
  const LoopbackAnswer security = answer_request_head("GET /callback?code=c HTTP/1.1\r\n\r\n", kState);
  // A missing state is treated like a wrong one and has a heading of its own, even though a code
  // was sent.
  EXPECT_NE(security.body.find("<h1>Invalid authentication state</h1>"), std::string::npos);
  EXPECT_NE(security.body.find("color:#b4413c;"), std::string::npos);
}

TEST(AnswerRequestHead, PagesAreInTheInterfaceLanguageAndADeclinedSignInIsNoFailure) {
  struct Case {
    std::string_view locale, lang, signed_in_heading, declined_heading, security_heading;
  };
  for (const Case& c : {
           Case{"pt-BR", "pt-BR", "Login concluído", "Você cancelou o login", "Estado de autenticação inválido"},
           Case{"ES-es", "es-ES", "Inicio de sesión completado", "Has cancelado el inicio de sesión",
                "Estado de autenticación no válido"},
           Case{"fr-FR", "en", "Sign-in complete", "You cancelled sign-in", "Invalid authentication state"},
           Case{"", "en", "Sign-in complete", "You cancelled sign-in", "Invalid authentication state"},
       }) {
    SCOPED_TRACE(c.locale);
    const PageLanguage language = page_language_for(c.locale);
    const std::string lang_attribute = "<html lang=\"" + std::string(c.lang) + "\">";
    const LoopbackAnswer signed_in =
        answer_request_head("GET /callback?state=expected-state&code=c HTTP/1.1\r\n\r\n", kState, {}, false, language);
    EXPECT_NE(signed_in.body.find(lang_attribute), std::string::npos);
    EXPECT_NE(signed_in.body.find("<h1>" + std::string(c.signed_in_heading) + "</h1>"), std::string::npos);
    // The player said no on the provider's page: a calm page, while the launcher still hears the error.
    const LoopbackAnswer declined = answer_request_head(
        "GET /callback?state=expected-state&error=access_denied HTTP/1.1\r\n\r\n", kState, {}, false, language);
    EXPECT_NE(declined.body.find("<h1>" + std::string(c.declined_heading) + "</h1>"), std::string::npos);
    EXPECT_NE(declined.body.find("color:#c89b3c;"), std::string::npos);
    ASSERT_TRUE(declined.outcome && !*declined.outcome);
    EXPECT_EQ(declined.outcome->error().display(), "provider_error: access_denied");
    const LoopbackAnswer security = answer_request_head("GET /callback?code=c HTTP/1.1\r\n\r\n", kState, {}, false, language);
    EXPECT_NE(security.body.find("<h1>" + std::string(c.security_heading) + "</h1>"), std::string::npos);
  }
}

TEST(RenderPage, IsTheExactOneLineDocument) {
  EXPECT_EQ(
      render_loopback_html_page("en", "T&", "H<", "M>", false),
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width,initial-scale=1\"><title>T&amp;</title><style>body{margin:0;min-height:100vh;"
      "display:flex;align-items:center;justify-content:center;background:#0b1220;color:#f3ebd9;font-family:-apple-"
      "system,BlinkMacSystemFont,'Segoe UI',Roboto,sans-serif;}.card{max-width:440px;margin:24px;padding:28px 32px;"
      "border-radius:6px;background:#131d31;border:1px solid #c89b3c;box-shadow:0 16px 40px rgba(0,0,0,.45);"
      "text-align:center;}h1{margin:0 0 12px;font-size:20px;color:#c89b3c;}p{margin:0;font-size:14px;line-height:"
      "1.5;color:#d6ccb8;}</style></head><body><main class=\"card\"><h1>H&lt;</h1><p>M&gt;</p></main></body></html>");
}

TEST(FormatHttpResponse, HasTheFixedHeadersInOrder) {
  // The length counts bytes, not characters: "Not Found " is 10 bytes and the dash takes 3 in
  // UTF-8, which makes 13.
  EXPECT_EQ(format_http_response("404 Not Found", "text/plain; charset=utf-8", "Not Found \u2014"),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 13\r\n"
            "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\n"
            "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\nConnection: close\r\n\r\n"
            "Not Found \u2014");
  const LoopbackAnswer too_large = head_too_large_answer();
  EXPECT_EQ(too_large.status_line, "431 Request Header Fields Too Large");
  EXPECT_EQ(too_large.body, "Request Header Fields Too Large");
  // An oversized request leaves the outcome unset, like the other plain-text answers.
  EXPECT_FALSE(too_large.outcome);
}

}  // namespace
}  // namespace auth::loopback
