#include "http/head_parser.hpp"

#include <charconv>

#include "core/text.hpp"

namespace http::detail {
namespace {

constexpr std::string_view kBlanks = " \t\r\n";

// Returns a view into the given text, valid only as long as that text; input of blanks only gives
// an empty view.
std::string_view strip(std::string_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// The registered reason phrases of the statuses a client meets, for HTTP/2 and later, whose
// status lines carry none: a status then reads the same whichever protocol brought it.
std::string_view standard_reason(long status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return {};
  }
}

// "HTTP/1.1 404 Not Found" -> status 404, reason "Not Found"; "HTTP/2 404" -> 404, "Not Found".
void parse_status_line(std::string_view line, ResponseHead& head) {
  head = ResponseHead{};
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return;
  auto rest = line.substr(space + 1);
  const auto code_end = rest.find(' ');
  const auto code = rest.substr(0, code_end);
  long status = 0;
  const auto [ptr, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
  if (ec == std::errc() && ptr == code.data() + code.size()) head.status = status;
  if (code_end != std::string_view::npos) head.reason = std::string(strip(rest.substr(code_end + 1)));
  if (!line.starts_with("HTTP/1.")) head.reason = std::string(standard_reason(head.status));
}

// Searches within the value, so a list such as "gzip, chunked" counts too.
bool is_chunked(const ResponseHead& head) {
  for (const auto& [name, value] : head.headers) {
    if (core::iequals_ascii(name, "Transfer-Encoding") &&
        core::ascii_lower(value).find("chunked") != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

HeadParser::Line HeadParser::feed(std::string_view line) {
  // Tested before complete_, because the next response of the same transfer begins after the
  // previous head has ended.
  if (line.starts_with("HTTP/")) {
    parse_status_line(strip(line), head_);
    complete_ = false;
    return Line::Status;
  }
  if (complete_) return Line::Other;  // trailers after a chunked body
  if (strip(line).empty()) {
    complete_ = true;
    return Line::End;
  }
  // The blank-line test above guarantees that the line has a first character. A field "X: a"
  // followed by "  b" becomes "a b".
  if ((line.front() == ' ' || line.front() == '\t') && !head_.headers.empty()) {
    // An obsolete folded continuation of the previous field.
    auto& value = head_.headers.back().second;
    value += ' ';
    value += strip(line);
    return Line::Field;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return Line::Other;
  head_.headers.emplace_back(std::string(strip(line.substr(0, colon))), std::string(strip(line.substr(colon + 1))));
  return Line::Field;
}

// Works on a copy, so the parser's own head is unchanged and feeding may go on.
ResponseHead HeadParser::finish() const {
  ResponseHead head = head_;
  if (auto type = head.header("Content-Type")) {
    head.content_type = *type;
    head.charset = charset_of(*type);
  }
  // With chunked encoding the body's length comes from its chunks, so a Content-Length sent beside
  // it is ignored.
  if (auto length = head.header("Content-Length"); length && !is_chunked(head)) {
    head.content_length = parse_content_length(*length);
  }
  return head;
}

std::optional<std::string> charset_of(std::string_view content_type) {
  auto rest = content_type;
  // Each round moves past one semicolon, so the media type itself is never read as a parameter.
  // For text/html; q=1; charset="UTF-8" the second round gives utf-8.
  for (auto semi = rest.find(';'); semi != std::string_view::npos; semi = rest.find(';')) {
    rest = rest.substr(semi + 1);
    auto param = rest.substr(0, rest.find(';'));
    const auto eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (!core::iequals_ascii(strip(param.substr(0, eq)), "charset")) continue;
    auto value = strip(param.substr(eq + 1));
    // The size check keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.empty()) return std::nullopt;
    return core::ascii_lower(value);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  value = strip(value);
  std::uint64_t length = 0;
  const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
  // Signs, lists such as "12, 12" and numbers too large for 64 bits all give none rather than a
  // partial value.
  if (value.empty() || ec != std::errc() || ptr != value.data() + value.size()) return std::nullopt;
  return length;
}

}  // namespace http::detail
