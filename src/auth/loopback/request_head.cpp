#include "auth/loopback/request_head.hpp"

#include <vector>

#include "auth/loopback/pages.hpp"
#include "auth/oidc/pkce.hpp"
#include "core/text.hpp"
#include "core/url/encoding.hpp"

namespace auth::loopback {
namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kBadRequest = "400 Bad Request";

// Works on code points, so the line must be decoded first: the byte A0 also occurs inside other
// characters, such as "à" (C3 A0), which a test by bytes would split.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The first two words of the request line (method and target); invalid UTF-8 becomes U+FFFD.
std::vector<std::string> request_line_words(std::string_view head_bytes) {
  // With no newline find gives npos, and substr then takes all the bytes as the line.
  std::string_view line = head_bytes.substr(0, head_bytes.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const std::u32string text = core::url::detail::utf8_decode(line);
  std::vector<std::string> words;
  std::u32string word;
  for (char32_t c : text) {
    if (!is_white_space(c)) {
      word.push_back(c);
      continue;
    }
    if (!word.empty()) words.push_back(core::url::detail::utf8_encode(word));
    word.clear();
    // Stops at the white space after the second word, so "GET /callback?code=a HTTP/1.1" gives
    // "GET" and the target, and the version is not looked at.
    if (words.size() == 2) return words;
  }
  // Catches a word that ends with the line itself, as the target does in "GET /callback".
  if (!word.empty() && words.size() < 2) words.push_back(core::url::detail::utf8_encode(word));
  return words;
}

LoopbackAnswer plain(std::string_view status, std::string_view body) {
  return {std::string(status), std::string(kPlainText), std::string(body), std::nullopt};
}

LoopbackAnswer page(std::string_view status, std::string body, std::optional<AuthResult<std::string>> outcome) {
  return {std::string(status), std::string(kHtml), std::move(body), std::move(outcome)};
}

}  // namespace

HeadBuffer::State HeadBuffer::append(std::string_view chunk) {
  // The buffer never exceeds the limit, so this cannot wrap. With 8000 bytes held and a read of
  // 1024, room is 192 and the rest of the read is dropped.
  const std::size_t room = kMaxHeadSize - bytes_.size();
  bytes_.append(chunk.substr(0, room));
  // The search covers the whole buffer because the four bytes may be split over two reads. It
  // comes before the size test, so a head that ends exactly at byte 8192 is still complete.
  if (bytes_.find("\r\n\r\n") != std::string::npos) return State::Complete;
  return bytes_.size() >= kMaxHeadSize ? State::TooLarge : State::NeedMore;
}

std::optional<core::url::Url> parse_origin_form_target(std::string_view target) {
  // Turns away absolute URLs and "*", which do not begin with a slash, and targets with two
  // leading slashes, which could be read as naming a host.
  if (target.empty() || target.front() != '/' || target.starts_with("//")) return std::nullopt;
  auto parsed = core::url::parse("http://127.0.0.1" + std::string(target));
  // Checks after parsing that the target left the host as written and added no port.
  if (!parsed || parsed->host != "127.0.0.1" || parsed->port) return std::nullopt;
  return std::move(*parsed);
}

CallbackParams extract_callback_params(const core::url::Url& url) {
  CallbackParams params;
  if (!url.query) return params;
  for (auto& [name, value] : core::url::form_parse(*url.query)) {
    // Blank values are skipped before the assignment, so they cannot erase an earlier one:
    // "code=a&code=" keeps "a", while "code=a&code=b" gives "b".
    const std::string_view trimmed = core::trim(value);
    if (trimmed.empty()) continue;
    std::optional<std::string>* field = name == "code"                ? &params.code
                                        : name == "state"             ? &params.state
                                        : name == "error"             ? &params.error
                                        : name == "error_description" ? &params.error_description
                                        : name == "iss"               ? &params.iss
                                                                      : nullptr;
    if (field != nullptr) *field = std::string(trimmed);
  }
  return params;
}

LoopbackAnswer head_too_large_answer() {
  return plain("431 Request Header Fields Too Large", "Request Header Fields Too Large");
}

LoopbackAnswer answer_request_head(std::string_view head_bytes, std::string_view expected_state,
                                   std::string_view expected_issuer, bool issuer_required, PageLanguage language) {
  const std::vector<std::string> words = request_line_words(head_bytes);
  if (words.empty() || words[0] != "GET") return plain("405 Method Not Allowed", "Method Not Allowed");
  const auto url = parse_origin_form_target(words.size() > 1 ? std::string_view(words[1]) : std::string_view());
  if (!url) return plain(kBadRequest, "Invalid request target");
  if (url->pathname() != "/callback") return plain("404 Not Found", "Not Found");

  const CallbackParams params = extract_callback_params(*url);
  // Not this sign-in's redirect: the page says so, and the wait goes on for the real one.
  if (!params.state || !constant_time_equals(*params.state, expected_state)) {
    return page(kBadRequest, security_check_failed_page(language), std::nullopt);
  }
  // An authorization response that names its issuer (RFC 9207) must name the one signed in with:
  // a code from another provider would otherwise be sent to this one's token endpoint. Trailing
  // slashes are not significant, as in the ID token's "iss" check: a provider whose issuer ends in
  // "/" names it that way here too.
  if (params.iss && !expected_issuer.empty() &&
      core::strip_trailing_slashes(*params.iss) != core::strip_trailing_slashes(expected_issuer)) {
    return page(kBadRequest, sign_in_failed_page(std::string(kIssuerMismatchText), language),
                core::fail(AuthError::invalid_callback(std::string(kIssuerMismatchText))));
  }
  if (issuer_required && !params.iss) {
    return page(kBadRequest, sign_in_failed_page(std::string(kIssuerMissingText), language),
                core::fail(AuthError::invalid_callback(std::string(kIssuerMissingText))));
  }
  if (params.error) {
    const bool declined = *params.error == "access_denied";
    return page(kBadRequest, sign_in_failed_page(params.error_description, language, declined),
                core::fail(AuthError::provider_error(*params.error, params.error_description)));
  }
  if (params.code) return page("200 OK", signed_in_page(language), *params.code);
  return page(kBadRequest, missing_code_page(language),
              core::fail(AuthError::invalid_callback("Missing authorization code in callback")));
}

std::string format_http_response(std::string_view status_line, std::string_view content_type,
                                 std::string_view body) {
  std::string out;
  out.reserve(body.size() + 320);
  out.append("HTTP/1.1 ").append(status_line).append("\r\n");
  out.append("Content-Type: ").append(content_type).append("\r\n");
  // Counts bytes and not characters, as size() does; the dash in the page titles alone takes three
  // bytes in UTF-8.
  out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  out.append("Cache-Control: no-store\r\n");
  out.append("X-Content-Type-Options: nosniff\r\n");
  out.append("X-Frame-Options: DENY\r\n");
  // The pages carry their style inline, so that one exception is needed for the card to keep its
  // look; scripts, images and other loads stay blocked.
  out.append("Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\n");
  out.append("Connection: close\r\n\r\n");
  out.append(body);
  return out;
}

}  // namespace auth::loopback
