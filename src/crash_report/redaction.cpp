#include "crash_report/redaction.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace crash_report {
namespace {

// Key names whose value is a secret, in their folded form (letters and digits, lower case). A key
// is a run of word characters and hyphens that ends in one of them: "refresh_token",
// "TALVEX_REFRESH_TOKEN", "x-refresh-token" and "oidc_refreshToken" all end in "token".
constexpr std::array<std::string_view, 6> kCredentialKeys = {"token",   "handoffcode", "codeverifier",
                                                             "clientsecret", "apikey", "password"};

// Query parameters that carry secrets of a sign-in (the authorization code and its state); taken
// only as a whole key in a query or fragment, after "?", "&", "#" or ";", so that ordinary words
// such as "code" stay.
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

bool is_key_char(char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; }

// Length of "%" + any number of "25" (a percent sign encoded again and again) + the two hex digits
// `code` at pos; 0 for none. "%5F", "%255F", "%25255F" all stand for '_'.
std::size_t encoded_at(std::string_view text, std::size_t pos, std::string_view code) {
  if (pos >= text.size() || text[pos] != '%') return 0;
  for (std::size_t i = pos + 1;; i += 2) {
    if (core::iequals_ascii(text.substr(i, 2), code)) return i + 2 - pos;
    if (text.substr(i, 2) != "25") return 0;
  }
}

constexpr std::string_view kPrivateKeyBegin = "-----BEGIN";
constexpr std::string_view kPrivateKeyEnd = "-----END";
constexpr std::string_view kPrivateKeyTail = "KEY-----";
// The shortest run starting "eyJ" at the end of a line taken as the start of a token that goes on
// on the next line.
constexpr std::size_t kMinSplitTokenChars = 16;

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

// What one line leaves for the next.
struct LineState {
  bool value_pending = false;    // it ended right after a credential key's separator
  bool in_private_key = false;   // it ended inside a private-key block
  bool token_continues = false;  // it ended inside a token that may go on on the next line
};

class LineScanner {
 public:
  // `carry`: what the line before left (pretty-printed JSON puts a value on the line after its key;
  // a wrapped log splits a token).
  LineScanner(std::string_view line, LineState carry) : line_(line), carry_(carry) { out_.reserve(line.size() + 32); }

  std::string run() && {
    std::size_t pos = 0;
    if (carry_.value_pending || carry_.token_continues) {
      pos = skip_white_space(line_, 0);
      out_.append(line_.substr(0, pos));
      if (carry_.value_pending && pos < line_.size()) {
        pos = redact_value(pos);
      } else if (carry_.token_continues) {
        std::size_t end = pos;
        while (end < line_.size() && is_jwt_char(line_[end])) ++end;
        if (end > pos) {
          out_.append(kRedactedMarker);
          next_.token_continues = end == line_.size();
          pos = end;
        }
      }
    }
    while (pos < line_.size()) {
      if (auto next_key = private_key(pos)) {
        pos = *next_key;
      } else if (auto next = credential_pair(pos)) {
        pos = *next;
      } else if (auto next_element = credential_element(pos)) {
        pos = *next_element;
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

  const LineState& leaves() const { return next_; }

 private:
  char at(std::size_t pos) const { return pos < line_.size() ? line_[pos] : '\0'; }
  char before(std::size_t pos) const { return pos == 0 ? '\0' : line_[pos - 1]; }

  // A percent escape ("%XY", also encoded again: "%25XY", "%2525XY") ends just before pos.
  bool after_percent_escape(std::size_t pos) const {
    if (pos < 3 || !is_hex_digit(line_[pos - 1]) || !is_hex_digit(line_[pos - 2])) return false;
    std::size_t j = pos - 3;
    while (j >= 2 && line_[j] == '5' && line_[j - 1] == '2') j -= 2;
    return line_[j] == '%';
  }

  // Length of a quote at i, with the backslashes that escape it (once or more); 0 for none.
  std::size_t quote_at(std::size_t i) const {
    std::size_t j = i;
    while (at(j) == '\\') ++j;
    return is_quote(at(j)) ? j + 1 - i : 0;
  }

  // Length of the key separator at i: ':', '=' or "=>", also percent-encoded ("%3A", "%253D"); 0
  // for none.
  std::size_t separator_at(std::size_t i) const {
    if (at(i) == '=') return at(i + 1) == '>' ? 2 : 1;
    if (at(i) == ':') return 1;
    if (const std::size_t equals = encoded_at(line_, i, "3D")) return equals;
    return encoded_at(line_, i, "3A");
  }

  // The key's closing quote (optional), white space, the separator and white space after a key
  // ending at i. Returns where the value starts, or nothing without a separator.
  std::optional<std::size_t> after_separator(std::size_t i) const {
    i = skip_white_space(line_, i + quote_at(i));
    const std::size_t separator = separator_at(i);
    if (separator == 0) return std::nullopt;
    return skip_white_space(line_, i + separator);
  }

  // The key at pos: where it ends and its folded form (letters and digits in lower case; hyphens,
  // underscores and their percent escapes dropped).
  std::pair<std::size_t, std::string> key_word(std::size_t pos) const {
    std::string folded;
    std::size_t i = pos;
    while (i < line_.size()) {
      if (is_key_char(line_[i])) {
        if (is_ascii_alnum(line_[i])) folded.push_back(line_[i] >= 'A' && line_[i] <= 'Z' ? static_cast<char>(line_[i] + ('a' - 'A')) : line_[i]);
        ++i;
      } else if (const std::size_t escaped = std::max(encoded_at(line_, i, "5F"), encoded_at(line_, i, "2D"))) {
        i += escaped;
      } else {
        break;
      }
    }
    return {i, std::move(folded)};
  }

  static bool is_secret_key(std::string_view folded) {
    return std::any_of(kCredentialKeys.begin(), kCredentialKeys.end(),
                       [&](std::string_view key) { return folded.ends_with(key); });
  }

  // Rule A: a credential key, its separator and its value. Returns where the scan continues.
  std::optional<std::size_t> credential_pair(std::size_t pos) {
    if (!is_key_char(at(pos)) || (pos > 0 && is_key_char(before(pos)))) return std::nullopt;
    // A key right after a percent escape ("%26access_token") starts after the escape's digits.
    const bool after_escape = before(pos) == '%' && is_hex_digit(at(pos)) && is_hex_digit(at(pos + 1));
    const std::size_t start = after_escape ? pos + 2 : pos;
    const auto [end, folded] = key_word(start);
    const char prev = before(pos);
    const bool in_query = prev == '?' || prev == '&' || prev == '#' || prev == ';' || after_escape;
    const bool query_key =
        in_query && std::find(kQueryKeys.begin(), kQueryKeys.end(), folded) != kQueryKeys.end();
    if (!query_key && !is_secret_key(folded)) return std::nullopt;
    const auto value = after_separator(end);
    if (!value) return std::nullopt;
    out_.append(line_.substr(pos, *value - pos));
    if (*value == line_.size()) next_.value_pending = true;
    return redact_value(*value);
  }

  // "<refresh_token>value</refresh_token>": the element's text is hidden.
  std::optional<std::size_t> credential_element(std::size_t pos) {
    if (at(pos) != '<' || !is_key_char(at(pos + 1))) return std::nullopt;
    const auto [end, folded] = key_word(pos + 1);
    if (at(end) != '>' || !is_secret_key(folded)) return std::nullopt;
    out_.append(line_.substr(pos, end + 1 - pos));
    out_.append(kRedactedMarker);
    const std::size_t close = line_.find("</", end + 1);
    return close == std::string_view::npos ? line_.size() : close;
  }

  // "-----BEGIN ... PRIVATE KEY-----": everything up to its END line is hidden.
  std::optional<std::size_t> private_key(std::size_t pos) {
    if (!line_.substr(pos).starts_with(kPrivateKeyBegin)) return std::nullopt;
    const std::size_t label = pos + kPrivateKeyBegin.size();
    const std::size_t tail = line_.find(kPrivateKeyTail, label);
    if (tail == std::string_view::npos || tail - label > 48) return std::nullopt;
    const std::string_view words = line_.substr(label, tail - label);
    const bool plain = std::all_of(words.begin(), words.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || c == ' ' || c == '\t';
    });
    if (!plain || words.find("PRIVATE") == std::string_view::npos) return std::nullopt;
    const std::size_t header_end = tail + kPrivateKeyTail.size();
    out_.append(line_.substr(pos, header_end - pos));
    out_.append(kRedactedMarker);
    const std::size_t end = line_.find(kPrivateKeyEnd, header_end);
    if (end != std::string_view::npos) return end;
    next_.in_private_key = true;
    return line_.size();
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
    const std::size_t quote = quote_at(i);
    if (quote > 1) {
      const std::string_view escaped_quote = line_.substr(i, quote);
      const std::size_t close = line_.find(escaped_quote, i + quote);
      if (close == std::string_view::npos) return {i + quote, n, n, {}};
      return {i + quote, close, close + quote, escaped_quote};
    }
    if (quote == 1) {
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

  // The key among `keys` (any letter case) that the text at pos begins with; 0 for none.
  template <std::size_t N>
  std::size_t key_at(std::size_t pos, const std::array<std::string_view, N>& keys) const {
    const std::string_view rest = line_.substr(pos);
    for (std::string_view key : keys) {
      if (core::starts_with_ascii_ci(rest, key)) return key.size();
    }
    return 0;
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

  // Rule B: "bearer" in any case, then white space, "=" or ":", then a token.
  std::optional<std::size_t> bearer_token(std::size_t pos) {
    if (pos > 0 && is_ascii_alnum(before(pos))) return std::nullopt;
    if (line_.size() - pos < 7 || !core::iequals_ascii(line_.substr(pos, 6), "bearer")) return std::nullopt;
    std::size_t i = pos + 6;
    if (at(i) == '=') {
      ++i;
    } else if (at(i) == ':') {
      i = skip_white_space(line_, i + 1);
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
  // after a percent-encoded separator ("%3DeyJ...") counts too. At the end of a line, a long
  // enough run is the start of a token that a wrapped log split: it is hidden, and so is the
  // start of the next line.
  std::optional<std::size_t> json_web_token(std::size_t pos) {
    const char prev = before(pos);
    if (pos > 0 && (is_ascii_alnum(prev) || prev == '-' || prev == '_') && !after_percent_escape(pos)) {
      return std::nullopt;
    }
    if (!line_.substr(pos).starts_with("eyJ")) return std::nullopt;
    std::size_t end = pos;
    while (end < line_.size() && is_jwt_char(line_[end])) ++end;
    const std::string_view run = line_.substr(pos, end - pos);
    if (run.size() >= kMinSplitTokenChars && skip_white_space(line_, end) == line_.size()) {
      out_.append(kRedactedMarker);
      next_.token_continues = true;
      return end;
    }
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
  LineState carry_;
  LineState next_;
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

// One line, or nothing for a line inside a private-key block; `state` comes from the line before
// and on return says what this one leaves for the next.
std::optional<std::string> redact_line(std::string_view line, LineState& state) {
  if (state.in_private_key) {
    const std::size_t end = line.find(kPrivateKeyEnd);
    if (end == std::string_view::npos) return std::nullopt;
    line.remove_prefix(end);
    state.in_private_key = false;
  }
  // One pass can bring a keyword and a value together that stood apart before (the word pass
  // collapses white space, the scan drops what it hides), and a second pass would then hide more.
  // Repeat until nothing changes, so that what leaves here is its own redaction.
  LineScanner first(line, state);
  std::string out = redact_flag_values(std::move(first).run());
  const LineState carry = state;
  state = first.leaves();
  for (int pass = 0; pass < 8; ++pass) {
    std::string again = redact_flag_values(LineScanner(out, {}).run());
    if (again == out) break;
    out = std::move(again);
  }
  // A private-key header that only the later passes made whole (white space they collapsed) opens
  // a block as well: redacting the output again then sees the same block.
  LineScanner last(out, carry);
  (void)std::move(last).run();
  state.in_private_key = state.in_private_key || last.leaves().in_private_key;
  return out;
}

// The values remembered by remember_secret_value, newest last.
struct SecretValues {
  std::mutex mutex;
  std::deque<std::string> values;
};

SecretValues& secret_values() {
  static SecretValues values;
  return values;
}

void replace_secret_values(std::string& text) {
  SecretValues& secrets = secret_values();
  std::lock_guard lock(secrets.mutex);
  for (const std::string& value : secrets.values) core::replace_all(text, value, kRedactedMarker);
}

}  // namespace

void remember_secret_value(std::string_view value) {
  if (value.size() < kMinSecretValueBytes) return;
  SecretValues& secrets = secret_values();
  std::lock_guard lock(secrets.mutex);
  if (std::find(secrets.values.begin(), secrets.values.end(), value) != secrets.values.end()) return;
  secrets.values.emplace_back(value);
  if (secrets.values.size() > kMaxSecretValues) secrets.values.pop_front();
}

std::string redact_line_credentials(std::string_view line) {
  LineState state;
  return redact_line(line, state).value_or(std::string());
}

std::string redact_sensitive_text(std::string_view text) {
  std::string cleaned;
  cleaned.reserve(text.size());
  for (char c : text) {
    if (c != '\0') cleaned.push_back(c);
  }
  replace_secret_values(cleaned);
  // The home folders are replaced before the line rules as well as after them: a secret glued to
  // the end of a home path ("/Users/aeyJ...") only has a word boundary once the path is gone.
  replace_home_folders(cleaned);
  std::string out;
  out.reserve(cleaned.size());
  std::string_view rest = cleaned;
  bool first = true;
  LineState state;
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    auto redacted = redact_line(line, state);
    if (!redacted) continue;
    if (!first) out.push_back('\n');
    first = false;
    out.append(*redacted);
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
