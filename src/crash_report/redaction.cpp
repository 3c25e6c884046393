#include "crash_report/redaction.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace crash_report {
namespace {

constexpr std::array<std::string_view, 11> kCredentialKeys = {
    "handoff_code", "handoffCode", "account_token", "accountToken", "refresh_token", "refreshToken",
    "access_token", "accessToken", "id_token",      "idToken",     "code_verifier"};

// Query parameters that carry secrets of a sign-in (the authorization code and its state); taken
// only in a query, after "?" or "&", so that ordinary words such as "code" stay.
constexpr std::array<std::string_view, 2> kQueryKeys = {"code", "state"};

// Headers whose whole value is a credential, whatever its scheme.
constexpr std::array<std::string_view, 3> kCredentialHeaders = {"authorization", "set-cookie", "cookie"};

constexpr std::array<std::string_view, 5> kSecretFlags = {"--password", "--account", "--handoff-code", "-p",
                                                          "-a"};

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_quote(char c) { return c == '"' || c == '\''; }

// Characters that end an unquoted credential value.
bool ends_value(char c) {
  switch (c) {
    case '\t': case '\n': case '\f': case '\r': case ' ': case '"': case '&': case '\'': case ')':
    case ',': case ';': case ']': case '}':
      return true;
    default:
      return false;
  }
}

// Characters that end a bearer token: like ends_value, with the backslash and without '&'.
bool ends_token(char c) {
  switch (c) {
    case '\t': case '\n': case '\f': case '\r': case ' ': case '"': case '\'': case ')': case ',':
    case ';': case '\\': case ']': case '}':
      return true;
    default:
      return false;
  }
}

bool is_jwt_char(char c) { return is_ascii_alnum(c) || c == '-' || c == '_' || c == '.'; }

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Characters that end the user information of a URL ("user:pass" in "https://user:pass@host").
bool ends_userinfo(char c) {
  switch (c) {
    case '/': case '?': case '#': case '@': case '"': case '\'': case '<': case '>': case '\\':
    case ' ': case '\t': case '\n': case '\r': case '\f':
      return true;
    default:
      return false;
  }
}

// Length of the white-space character at pos, or 0. The word pass treats every Unicode white
// space as a separator, so the scan must too: otherwise a key and its value separated by, say, a
// no-break space would pass the scan and come out of the word pass as "key = secret".
std::size_t white_space_at(std::string_view line, std::size_t pos) {
  if (pos >= line.size()) return 0;
  const core::DecodedChar c = core::decode_utf8_at(line, pos);
  return c.valid && core::is_unicode_white_space(c.code_point) ? c.length : 0;
}

std::size_t skip_white_space(std::string_view line, std::size_t pos) {
  while (const std::size_t len = white_space_at(line, pos)) pos += len;
  return pos;
}

class LineScanner {
 public:
  // `value_pending`: the line before ended with a credential key and its separator, so the value
  // (pretty-printed JSON puts it on the next line) starts this line.
  LineScanner(std::string_view line, bool value_pending) : line_(line), value_pending_(value_pending) {
    out_.reserve(line.size() + 32);
  }

  std::string run() && {
    std::size_t pos = 0;
    if (value_pending_) {
      pos = skip_white_space(line_, 0);
      out_.append(line_.substr(0, pos));
      if (pos < line_.size()) pos = redact_value(pos);
    }
    while (pos < line_.size()) {
      if (auto next = credential_pair(pos)) {
        pos = *next;
      } else if (auto next_header = credential_header(pos)) {
        pos = *next_header;
      } else if (auto next_userinfo = url_userinfo(pos)) {
        pos = *next_userinfo;
      } else if (auto next_bearer = bearer_token(pos)) {
        pos = *next_bearer;
      } else if (auto next_jwt = json_web_token(pos)) {
        pos = *next_jwt;
      } else {
        const std::size_t len = core::decode_utf8_at(line_, pos).length;
        out_.append(line_.substr(pos, len));
        pos += len;
      }
    }
    return std::move(out_);
  }

  // The line ended right after a credential key's separator.
  bool ends_with_pending_value() const { return ends_pending_; }

 private:
  char at(std::size_t pos) const { return pos < line_.size() ? line_[pos] : '\0'; }
  char before(std::size_t pos) const { return pos == 0 ? '\0' : line_[pos - 1]; }

  // "%XY" ends just before pos.
  bool after_percent_escape(std::size_t pos) const {
    return pos >= 3 && line_[pos - 3] == '%' && is_hex_digit(line_[pos - 2]) && is_hex_digit(line_[pos - 1]);
  }

  // Length of the key separator at i: ':' or '=', also percent-encoded ("%3A", "%3D"); 0 for none.
  std::size_t separator_at(std::size_t i) const {
    if (at(i) == ':' || at(i) == '=') return 1;
    const std::string_view three = line_.substr(std::min(i, line_.size()), 3);
    return core::iequals_ascii(three, "%3D") || core::iequals_ascii(three, "%3A") ? 3 : 0;
  }

  // The key's closing quote (optional), white space, the separator and white space after a key
  // ending at i. Returns where the value starts, or nothing without a separator.
  std::optional<std::size_t> after_separator(std::size_t i) const {
    if (at(i) == '\\' && is_quote(at(i + 1))) {
      i += 2;
    } else if (is_quote(at(i))) {
      i += 1;
    }
    i = skip_white_space(line_, i);
    const std::size_t separator = separator_at(i);
    if (separator == 0) return std::nullopt;
    return skip_white_space(line_, i + separator);
  }

  // The key among `keys` (any letter case) that the text at pos begins with; 0 for none.
  template <std::size_t N>
  std::size_t key_at(std::size_t pos, const std::array<std::string_view, N>& keys) const {
    const std::string_view rest = line_.substr(pos);
    for (std::string_view key : keys) {
      if (core::starts_with_ascii_ci(rest, key)) return key.size();
    }
    return 0;
  }

  // Rule A: a credential key, its separator and its value. Returns where the scan continues.
  std::optional<std::size_t> credential_pair(std::size_t pos) {
    // A percent-encoded "?", "&" or separator before the key is a boundary too.
    const char prev = before(pos);
    const bool after_escape = after_percent_escape(pos);
    if (pos > 0 && (is_ascii_alnum(prev) || prev == '_') && !after_escape) return std::nullopt;
    std::size_t key = key_at(pos, kCredentialKeys);
    const bool in_query = prev == '?' || prev == '&' || after_escape;
    if (key == 0 && in_query) key = key_at(pos, kQueryKeys);
    if (key == 0) return std::nullopt;
    const auto value = after_separator(pos + key);
    if (!value) return std::nullopt;
    out_.append(line_.substr(pos, *value - pos));
    if (*value == line_.size()) ends_pending_ = true;
    return redact_value(*value);
  }

  struct Extent {
    std::size_t content = 0;  // first character of the value inside its quotes
    std::size_t end = 0;      // one past its last character
    std::size_t resume = 0;   // where the scan continues
    std::string_view close;   // the closing quote to write back (empty when there is none)
  };

  // Where the value at i lies: inside an escaped or plain quote, or up to the first value-ending
  // character (to the end of the line when `rest_of_line`).
  Extent value_extent(std::size_t i, bool rest_of_line) const {
    const std::size_t n = line_.size();
    if (at(i) == '\\' && is_quote(at(i + 1))) {
      const std::string_view escaped_quote = line_.substr(i, 2);
      const std::size_t close = line_.find(escaped_quote, i + 2);
      if (close == std::string_view::npos) return {i + 2, n, n, {}};
      return {i + 2, close, close + 2, escaped_quote};
    }
    if (is_quote(at(i))) {
      std::size_t j = i + 1;
      while (j < n && line_[j] != line_[i]) j += line_[j] == '\\' ? 2 : 1;
      if (j >= n) return {i + 1, n, n, {}};
      return {i + 1, j, j + 1, line_.substr(j, 1)};
    }
    std::size_t j = i;
    while (j < n && (rest_of_line || !ends_value(line_[j]))) ++j;
    return {i, j, j, {}};
  }

  std::size_t redact_value(std::size_t i) {
    const Extent value = value_extent(i, false);
    out_.append(line_.substr(i, value.content - i));
    out_.append(kRedactedMarker);
    out_.append(value.close);
    return value.resume;
  }

  // Authorization (any scheme: Bearer, Basic, Digest, ...), Cookie and Set-Cookie: the scheme word
  // stays, the rest of the value (to its closing quote, or to the end of the line) is hidden.
  std::optional<std::size_t> credential_header(std::size_t pos) {
    if (pos > 0 && (is_ascii_alnum(before(pos)) || before(pos) == '_')) return std::nullopt;
    const std::size_t key = key_at(pos, kCredentialHeaders);
    if (key == 0) return std::nullopt;
    const auto start = after_separator(pos + key);
    if (!start) return std::nullopt;
    out_.append(line_.substr(pos, *start - pos));
    const Extent value = value_extent(*start, true);
    out_.append(line_.substr(*start, value.content - *start));
    std::size_t word_end = value.content;
    while (word_end < value.end && is_ascii_letter(line_[word_end])) ++word_end;
    const std::size_t secret = skip_white_space(line_, word_end);
    const bool authorization = core::starts_with_ascii_ci(line_.substr(pos), "authorization");
    if (authorization && word_end > value.content && secret > word_end && secret < value.end) {
      out_.append(line_.substr(value.content, secret - value.content));  // the scheme
    }
    out_.append(kRedactedMarker);
    out_.append(value.close);
    return value.resume;
  }

  // "scheme://user:password@host": the user information is hidden.
  std::optional<std::size_t> url_userinfo(std::size_t pos) {
    if (!line_.substr(pos).starts_with("://")) return std::nullopt;
    std::size_t j = pos + 3;
    while (j < line_.size() && !ends_userinfo(line_[j])) ++j;
    if (j == pos + 3 || at(j) != '@') return std::nullopt;
    out_.append("://");
    out_.append(kRedactedMarker);
    return j;
  }

  // Rule B: "bearer" in any case, white space or "=", then a token.
  std::optional<std::size_t> bearer_token(std::size_t pos) {
    if (pos > 0 && is_ascii_alnum(before(pos))) return std::nullopt;
    if (line_.size() - pos < 7 || !core::iequals_ascii(line_.substr(pos, 6), "bearer")) return std::nullopt;
    std::size_t i = pos + 6;
    if (at(i) == '=') {
      ++i;
    } else if (white_space_at(line_, i) != 0) {
      i = skip_white_space(line_, i);
    } else {
      return std::nullopt;
    }
    if (i >= line_.size() || ends_token(line_[i])) return std::nullopt;
    out_.append(line_.substr(pos, i - pos));
    while (i < line_.size() && !ends_token(line_[i])) ++i;
    out_.append(kRedactedMarker);
    return i;
  }

  // Rule C: a JSON Web Token, "eyJ" followed by base64url segments joined by dots. A token right
  // after a percent-encoded separator ("%3DeyJ...") counts too.
  std::optional<std::size_t> json_web_token(std::size_t pos) {
    const char prev = before(pos);
    if (pos > 0 && (is_ascii_alnum(prev) || prev == '-' || prev == '_') && !after_percent_escape(pos)) {
      return std::nullopt;
    }
    if (!line_.substr(pos).starts_with("eyJ")) return std::nullopt;
    std::size_t end = pos;
    while (end < line_.size() && is_jwt_char(line_[end])) ++end;
    const std::string_view run = line_.substr(pos, end - pos);
    if (run.back() == '.' || run.find("..") != std::string_view::npos) return std::nullopt;
    const std::size_t first_dot = run.find('.');
    if (first_dot == std::string_view::npos || run.size() < 20) return std::nullopt;
    if (run.find('.', first_dot + 1) == std::string_view::npos) {
      const std::string_view second = run.substr(first_dot + 1);
      if (second.size() < 3 || !second.starts_with("eyJ")) return std::nullopt;
    }
    out_.append(kRedactedMarker);
    return end;
  }

  std::string_view line_;
  bool value_pending_ = false;
  bool ends_pending_ = false;
  std::string out_;
};

bool is_core_edge(char c) {
  switch (c) {
    case '"': case '\'': case '(': case ',': case ';': case '[': case '{':
      return true;
    default:
      return false;
  }
}

std::string_view word_core(std::string_view word) {
  while (!word.empty() && is_core_edge(word.front())) word.remove_prefix(1);
  while (!word.empty() && is_core_edge(word.back())) word.remove_suffix(1);
  return word;
}

// The word pass: collapses white space and hides the values of secret command-line flags.
std::string redact_flag_values(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool hide_next = false;
  std::size_t pos = 0;
  while (true) {
    pos = skip_white_space(text, pos);
    if (pos >= text.size()) break;
    std::size_t end = pos;
    while (end < text.size() && white_space_at(text, end) == 0) end += core::decode_utf8_at(text, end).length;
    const std::string_view word = text.substr(pos, end - pos);
    pos = end;
    if (!out.empty()) out.push_back(' ');
    if (hide_next) {
      out.append(kRedactedMarker);
      hide_next = false;
      continue;
    }
    const std::string_view core = word_core(word);
    std::string_view assigned_flag;
    for (std::string_view flag : kSecretFlags) {
      if (core.size() > flag.size() && core.starts_with(flag) && core[flag.size()] == '=') {
        assigned_flag = flag;
        break;
      }
    }
    if (!assigned_flag.empty()) {
      out.append(assigned_flag).append("=").append(kRedactedMarker);
      continue;
    }
    for (std::string_view flag : kSecretFlags) {
      if (core == flag) hide_next = true;
    }
    out.append(word);
  }
  return out;
}

void replace_home_folder(std::string& text, const char* variable, std::string_view placeholder) {
  const char* raw = std::getenv(variable);
  if (raw == nullptr || !core::is_valid_utf8(raw)) return;
  std::string_view value = core::trim(raw);
  while (!value.empty() && (value.back() == '/' || value.back() == '\\')) value.remove_suffix(1);
  if (value.size() < 2) return;
  core::replace_all(text, value, placeholder);
  if (value.find('\\') == std::string_view::npos) return;
  std::string forward(value);
  std::replace(forward.begin(), forward.end(), '\\', '/');
  std::string doubled;
  for (char c : value) {
    if (c == '\\') doubled.push_back('\\');
    doubled.push_back(c);
  }
  core::replace_all(text, forward, placeholder);
  core::replace_all(text, doubled, placeholder);
}

void replace_home_folders(std::string& text) {
  replace_home_folder(text, "HOME", "<HOME>");
  replace_home_folder(text, "USERPROFILE", "<USERPROFILE>");
}

// One line; `value_pending` says whether the line before ended in a key and its separator, and
// on return whether this one does.
std::string redact_line(std::string_view line, bool& value_pending) {
  // One pass can bring a keyword and a value together that stood apart before (the word pass
  // collapses white space, the scan drops what it hides), and a second pass would then hide more.
  // Repeat until nothing changes, so that what leaves here is its own redaction.
  LineScanner first(line, value_pending);
  std::string out = redact_flag_values(std::move(first).run());
  value_pending = first.ends_with_pending_value();
  for (int pass = 0; pass < 8; ++pass) {
    std::string again = redact_flag_values(LineScanner(out, false).run());
    if (again == out) break;
    out = std::move(again);
  }
  return out;
}

}  // namespace

std::string redact_line_credentials(std::string_view line) {
  bool value_pending = false;
  return redact_line(line, value_pending);
}

std::string redact_sensitive_text(std::string_view text) {
  std::string cleaned;
  cleaned.reserve(text.size());
  for (char c : text) {
    if (c != '\0') cleaned.push_back(c);
  }
  // The home folders are replaced before the line rules as well as after them: a secret glued to
  // the end of a home path ("/Users/aeyJ...") only has a word boundary once the path is gone.
  replace_home_folders(cleaned);
  std::string out;
  out.reserve(cleaned.size());
  std::string_view rest = cleaned;
  bool first = true;
  bool value_pending = false;
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!first) out.push_back('\n');
    first = false;
    out.append(redact_line(line, value_pending));
  }
  replace_home_folders(out);
  return out;
}

std::string tail_chars_safe(std::string_view text, std::size_t max_chars) {
  if (max_chars == 0) return {};
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < text.size(); pos += core::decode_utf8_at(text, pos).length) ++chars;
  std::size_t pos = 0;
  for (; chars > max_chars; --chars) pos += core::decode_utf8_at(text, pos).length;
  return std::string(text.substr(pos));
}

}  // namespace crash_report
