// The pure half of the loopback redirect receiver: collecting a request head, deciding the answer
// for it, and the exact bytes sent back to the browser (the pages themselves are in pages.hpp).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "auth/loopback/pages.hpp"
#include "auth/oidc/config.hpp"
#include "core/url/url.hpp"

namespace auth::loopback {

inline constexpr std::size_t kReadChunkSize = 1024;
inline constexpr std::size_t kMaxHeadSize = 8192;

// Collects the bytes of one request head, never more than kMaxHeadSize of them.
class HeadBuffer {
 public:
  enum class State { NeedMore, Complete, TooLarge };

  // Appends what fits of one read, then looks for CR LF CR LF in the whole buffer.
  State append(std::string_view chunk);
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

struct CallbackParams {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;
  std::optional<std::string> error_description;
  std::optional<std::string> iss;  // RFC 9207
};

inline constexpr std::string_view kIssuerMismatchText =
    "Authorization response came from another issuer than the one signed in with";
inline constexpr std::string_view kIssuerMissingText = "Authorization response did not name its issuer";

// An origin-form target ("/callback?..."), parsed against http://127.0.0.1; none for anything else.
std::optional<core::url::Url> parse_origin_form_target(std::string_view target);

// code, state, error, error_description and iss from the query; the last non-blank value wins.
CallbackParams extract_callback_params(const core::url::Url& url);

// What one connection answers, and the sign-in outcome it reports (none: the wait goes on).
struct LoopbackAnswer {
  std::string status_line;
  std::string content_type;
  std::string body;
  std::optional<AuthResult<std::string>> outcome;
};

// The answer for a complete request head (the bytes as read, possibly past the head's end). When
// `expected_issuer` is given, a callback whose "iss" names another issuer is refused; with
// `issuer_required` (the provider says it always names itself), one without "iss" too. Pages are in
// `language`.
LoopbackAnswer answer_request_head(std::string_view head_bytes, std::string_view expected_state,
                                   std::string_view expected_issuer = {}, bool issuer_required = false,
                                   PageLanguage language = PageLanguage::English);
// The answer for a head that did not end within kMaxHeadSize bytes.
LoopbackAnswer head_too_large_answer();

// The whole response: status line, the fixed security headers, Connection: close, body.
std::string format_http_response(std::string_view status_line, std::string_view content_type,
                                 std::string_view body);

}  // namespace auth::loopback
