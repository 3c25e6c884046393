// The basic URL parser's state machine. Comments name the states as the URL Standard does.
#include <cstddef>

#include "core/url/encoding.hpp"
#include "core/url/host.hpp"
#include "core/url/url.hpp"

namespace core::url {
namespace {

using detail::ascii_lower;
using detail::EncodeSet;
using detail::is_ascii_alpha;
using detail::is_ascii_alphanumeric;
using detail::is_ascii_digit;

// Lies above U+10FFFF, so no real code point equals it. The states receive it once the input is
// used up and treat it as the signal to flush what they have collected.
constexpr char32_t kEof = 0xFFFFFFFF;

enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kPathOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

// Accepts "C|" as well as "C:"; kPath rewrites the '|' when it stores the segment.
bool is_windows_drive_letter(std::u32string_view text) {
  return text.size() == 2 && is_ascii_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

// Tests stored segments, where kPath has already turned a leading "C|" of a file URL into "C:".
bool is_normalized_windows_drive_letter(std::string_view text) {
  return text.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(text[0])) && text[1] == ':';
}

// The letter must stand alone as a segment: "C:/x", "C|" and "C:?q" qualify, "C:x" does not.
bool starts_with_windows_drive_letter(std::u32string_view text) {
  if (text.size() < 2 || !is_windows_drive_letter(text.substr(0, 2))) return false;
  if (text.size() == 2) return true;
  const char32_t c = text[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Expects ASCII, because the cast keeps only the low byte: U+012E would turn into '.'. The scheme
// buffer holds only ASCII, and the path buffer is percent-encoded before it gets here.
std::string lowered_ascii(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) out += static_cast<char>(ascii_lower(c));
  return out;
}

bool is_single_dot_segment(std::u32string_view segment) {
  const std::string s = lowered_ascii(segment);
  return s == "." || s == "%2e";
}

// Each dot may be written as %2e, and lowering the text first makes %2E match too.
bool is_double_dot_segment(std::u32string_view segment) {
  const std::string s = lowered_ascii(segment);
  return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

bool is_c0_control_or_space(char32_t c) { return c <= 0x20; }

// Leading and trailing C0 controls and spaces are dropped, tabs and newlines anywhere.
std::u32string preprocess(std::string_view input) {
  const std::u32string decoded = detail::utf8_decode(input);
  std::size_t begin = 0;
  std::size_t end = decoded.size();
  while (begin < end && is_c0_control_or_space(decoded[begin])) ++begin;
  while (end > begin && is_c0_control_or_space(decoded[end - 1])) --end;
  std::u32string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    const char32_t c = decoded[i];
    // Dropping these here means no state has to handle them: a newline inside "ht\ntp:" simply
    // vanishes and the scheme reads "http".
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// Holds the state of one parse. run() feeds code points to step(), which changes state_, collects
// text in buffer_ and fills url_. States may move pointer_ themselves to skip, re-read or restart,
// always allowing for the increment that run() makes afterwards. An object serves for a single
// run, since the result is moved out of url_.
class Parser {
 public:
  Parser(std::u32string input, const Url* base) : input_(std::move(input)), base_(base) {}

  Result<Url, ParseError> run() {
    for (;;) {
      const char32_t c = at(pointer_);
      if (auto error = step(c)) return fail(*error);
      // Tested after the step, so the last step always sees kEof. A state that moves pointer_ back
      // at the end keeps the loop alive, and the next state gets kEof in its turn.
      if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) break;
      ++pointer_;
    }
    return std::move(url_);
  }

 private:
  char32_t at(std::ptrdiff_t i) const {
    return i >= 0 && i < static_cast<std::ptrdiff_t>(input_.size()) ? input_[static_cast<std::size_t>(i)] : kEof;
  }
  // The code points after the current one.
  std::u32string_view remaining() const {
    const auto next = static_cast<std::size_t>(pointer_ + 1);
    return next < input_.size() ? std::u32string_view(input_).substr(next) : std::u32string_view();
  }
  std::u32string_view from_pointer() const {
    const auto here = static_cast<std::size_t>(pointer_);
    return here < input_.size() ? std::u32string_view(input_).substr(here) : std::u32string_view();
  }
  bool special() const { return url_.is_special(); }
  bool is_special_backslash(char32_t c) const { return c == '\\' && special(); }

  void shorten_path() {
    auto& path = url_.path;
    if (url_.scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }

  void copy_authority_from_base() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.port = base_->port;
  }

  // Switches state and hands the current code point to the new state.
  void reconsume_in(State state) {
    state_ = state;
    // Cancels the increment in run(), so the same code point, or kEof, is read again.
    --pointer_;
  }

  void start_query() {
    // The value must exist before kQuery runs, because that state dereferences url_.query. The
    // same holds for the fragment below.
    url_.query = std::string();
    state_ = State::kQuery;
  }
  void start_fragment() {
    url_.fragment = std::string();
    state_ = State::kFragment;
  }

  // A relative reference without an authority: the base's path and query stay unless c starts
  // a new query, fragment or path (which replaces the base's last segment, or a file URL's whole
  // path when it begins with a drive letter).
  void continue_from_base_path(char32_t c) {
    // With a base path of "/a/b", the reference "c" gives "/a/c", while "?x" keeps "/a/b" and
    // replaces only the query. An empty reference keeps both; the base's fragment is not copied in
    // any case.
    url_.path = base_->path;
    url_.query = base_->query;
    if (c == '?') {
      start_query();
    } else if (c == '#') {
      start_fragment();
    } else if (c != kEof) {
      url_.query.reset();
      if (url_.scheme == "file" && starts_with_windows_drive_letter(from_pointer())) {
        url_.path.clear();
      } else {
        shorten_path();
      }
      reconsume_in(State::kPath);
    }
  }

  // Needs url_.scheme to be set already, since that decides whether the host is parsed as a domain
  // or as opaque. The buffer is emptied only on success; a failure ends the parse anyway.
  Result<void, ParseError> store_host() {
    auto host = detail::parse_host(buffer_, !special());
    if (!host) return fail(host.error());
    url_.host = std::move(*host);
    buffer_.clear();
    return {};
  }

  // Runs one state for the code point c; an error ends the parse.
  std::optional<ParseError> step(char32_t c) {
    switch (state_) {
      case State::kSchemeStart:
        if (is_ascii_alpha(c)) {
          buffer_ += ascii_lower(c);
          state_ = State::kScheme;
        } else {
          reconsume_in(State::kNoScheme);
        }
        return std::nullopt;

      case State::kScheme:
        if (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
          buffer_ += ascii_lower(c);
        } else if (c == ':') {
          url_.scheme = lowered_ascii(buffer_);
          buffer_.clear();
          // "file" has to be tested first: it is a special scheme too and would otherwise be
          // caught by one of the next two branches.
          if (url_.scheme == "file") {
            state_ = State::kFile;
          } else if (special() && base_ != nullptr && base_->scheme == url_.scheme) {
            // With the same scheme as the base, "http:x" is still a relative reference; only "//"
            // after the colon starts a new authority.
            state_ = State::kSpecialRelativeOrAuthority;
          } else if (special()) {
            state_ = State::kSpecialAuthoritySlashes;
          } else if (remaining().starts_with(U"/")) {
            state_ = State::kPathOrAuthority;
            // Skips the slash just seen ahead, so that kPathOrAuthority looks at the code point
            // after it.
            ++pointer_;
          } else {
            url_.has_opaque_path = true;
            // The opaque path lives in one element, which must exist because kOpaquePath appends
            // to path[0].
            url_.path.assign(1, std::string());
            state_ = State::kOpaquePath;
          }
        } else {
          // Not a scheme after all: start over without one.
          buffer_.clear();
          state_ = State::kNoScheme;
          // The increment in run() brings this to 0. For "foo/bar" the '/' ends the scheme
          // attempt, and kNoScheme reads again from the 'f'.
          pointer_ = -1;
        }
        return std::nullopt;

      case State::kNoScheme:
        if (base_ == nullptr) return ParseError::kRelativeUrlWithoutBase;
        // An opaque path has no segments to resolve against, so only a fragment can be applied:
        // "#x" against "mailto:a" gives "mailto:a#x".
        if (base_->has_opaque_path && c != '#') return ParseError::kRelativeUrlWithOpaqueBase;
        if (base_->has_opaque_path) {
          url_.scheme = base_->scheme;
          url_.path = base_->path;
          url_.has_opaque_path = true;
          url_.query = base_->query;
          start_fragment();
        } else {
          reconsume_in(base_->scheme != "file" ? State::kRelative : State::kFile);
        }
        return std::nullopt;

      case State::kSpecialRelativeOrAuthority:
        if (c == '/' && remaining().starts_with(U"/")) {
          state_ = State::kSpecialAuthorityIgnoreSlashes;
          ++pointer_;
        } else {
          reconsume_in(State::kRelative);
        }
        return std::nullopt;

      case State::kPathOrAuthority:
        if (c == '/') {
          state_ = State::kAuthority;
        } else {
          reconsume_in(State::kPath);
        }
        return std::nullopt;

      case State::kRelative:
        // The scheme must be copied before the next test, because is_special_backslash() depends
        // on it.
        url_.scheme = base_->scheme;
        if (c == '/' || is_special_backslash(c)) {
          state_ = State::kRelativeSlash;
        } else {
          copy_authority_from_base();
          continue_from_base_path(c);
        }
        return std::nullopt;

      case State::kRelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state_ = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state_ = State::kAuthority;
        } else {
          copy_authority_from_base();
          reconsume_in(State::kPath);
        }
        return std::nullopt;

      case State::kSpecialAuthoritySlashes:
        state_ = State::kSpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining().starts_with(U"/")) {
          ++pointer_;
        } else {
          --pointer_;
        }
        return std::nullopt;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          reconsume_in(State::kAuthority);
        }
        return std::nullopt;

      case State::kAuthority:
        if (c == '@') {
          // Only the last '@' ends the credentials. In "a@b@h" the second '@' turns the buffer "b"
          // into "%40b", which is appended to the username after "a".
          if (at_sign_seen_) buffer_.insert(0, U"%40");
          at_sign_seen_ = true;
          for (char32_t code_point : buffer_) {
            // The first ':' separates username from password and is dropped. The flag outlives
            // this loop, so later colons, even after another '@', belong to the password.
            if (code_point == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            detail::append_percent_encoded(password_token_seen_ ? url_.password : url_.username, code_point,
                                           EncodeSet::kUserinfo);
          }
          buffer_.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || is_special_backslash(c)) {
          if (at_sign_seen_ && buffer_.empty()) return ParseError::kEmptyHost;
          pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
          buffer_.clear();
          state_ = State::kHost;
        } else {
          buffer_ += c;
        }
        return std::nullopt;

      case State::kHost:
        // Colons inside "[...]" are part of an IPv6 address and do not start a port.
        if (c == ':' && !inside_brackets_) {
          if (buffer_.empty()) return ParseError::kEmptyHost;
          if (auto stored = store_host(); !stored) return stored.error();
          state_ = State::kPort;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || is_special_backslash(c)) {
          --pointer_;
          if (special() && buffer_.empty()) return ParseError::kEmptyHost;
          if (auto stored = store_host(); !stored) return stored.error();
          state_ = State::kPathStart;
        } else {
          if (c == '[') inside_brackets_ = true;
          if (c == ']') inside_brackets_ = false;
          buffer_ += c;
        }
        return std::nullopt;

      case State::kPort:
        if (is_ascii_digit(c)) {
          buffer_ += c;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || is_special_backslash(c)) {
          if (!buffer_.empty()) {
            std::uint32_t port = 0;
            for (char32_t digit : buffer_) {
              port = port * 10 + (digit - '0');
              // Checked after each digit, so port is at most 65535 before the next multiplication
              // and cannot overflow, however long the input. Leading zeros are harmless: "0080" is
              // 80.
              if (port > 65535) return ParseError::kInvalidPort;
            }
            // A scheme without a default port yields nullopt, which never equals a number, so its
            // port is kept.
            if (default_port(url_.scheme) == port) {
              url_.port.reset();
            } else {
              url_.port = static_cast<std::uint16_t>(port);
            }
            buffer_.clear();
          }
          reconsume_in(State::kPathStart);
        } else {
          return ParseError::kInvalidPort;
        }
        return std::nullopt;

      case State::kFile:
        url_.scheme = "file";
        url_.host = std::string();
        if (c == '/' || c == '\\') {
          state_ = State::kFileSlash;
        } else if (base_ != nullptr && base_->scheme == "file") {
          url_.host = base_->host;
          continue_from_base_path(c);
        } else {
          reconsume_in(State::kPath);
        }
        return std::nullopt;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state_ = State::kFileHost;
        } else {
          if (base_ != nullptr && base_->scheme == "file") {
            url_.host = base_->host;
            if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path.empty() &&
                is_normalized_windows_drive_letter(base_->path[0])) {
              url_.path.push_back(base_->path[0]);
            }
          }
          reconsume_in(State::kPath);
        }
        return std::nullopt;

      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer_;
          if (is_windows_drive_letter(buffer_)) {
            // A drive letter is not a host: the buffer is kept and becomes the first path segment.
            state_ = State::kPath;
          } else if (buffer_.empty()) {
            url_.host = std::string();
            state_ = State::kPathStart;
          } else {
            if (auto stored = store_host(); !stored) return stored.error();
            if (url_.host == "localhost") url_.host = std::string();
            state_ = State::kPathStart;
          }
        } else {
          buffer_ += c;
        }
        return std::nullopt;

      case State::kPathStart:
        if (special()) {
          state_ = State::kPath;
          if (c != '/' && c != '\\') --pointer_;
        } else if (c == '?') {
          start_query();
        } else if (c == '#') {
          start_fragment();
        } else if (c != kEof) {
          state_ = State::kPath;
          if (c != '/') --pointer_;
        }
        return std::nullopt;

      case State::kPath:
        if (c == kEof || c == '/' || is_special_backslash(c) || c == '?' || c == '#') {
          const bool slash = c == '/' || is_special_backslash(c);
          if (is_double_dot_segment(buffer_)) {
            shorten_path();
            // A dot segment that ends the path leaves an empty segment, so the trailing slash
            // survives: "/a/b/.." gives "/a/". If a slash follows, the next segment is stored in
            // its place.
            if (!slash) url_.path.emplace_back();
          } else if (is_single_dot_segment(buffer_)) {
            if (!slash) url_.path.emplace_back();
          } else {
            // Only the first segment of a file URL can be a drive letter; "C|" is stored as "C:"
            // so that shorten_path() recognises it.
            if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
            url_.path.push_back(detail::utf8_encode(buffer_));
          }
          buffer_.clear();
          if (c == '?') start_query();
          if (c == '#') start_fragment();
        } else {
          std::string encoded;
          // Encoded before buffering, so the segment is compared and stored in its final form.
          detail::append_percent_encoded(encoded, c, EncodeSet::kPath);
          buffer_.append(encoded.begin(), encoded.end());
        }
        return std::nullopt;

      case State::kOpaquePath:
        if (c == '?') {
          start_query();
        } else if (c == '#') {
          start_fragment();
        } else if (c == ' ') {
          // A space right before the query or fragment is encoded so that it survives re-parsing.
          const auto next = remaining();
          // With two spaces before '?', the first is followed by a space and stays literal; only
          // the second becomes "%20".
          const bool before_suffix = !next.empty() && (next[0] == '?' || next[0] == '#');
          url_.path[0] += before_suffix ? "%20" : " ";
        } else if (c != kEof) {
          detail::append_percent_encoded(url_.path[0], c, EncodeSet::kC0Control);
        }
        return std::nullopt;

      case State::kQuery:
        if (c == '#' || c == kEof) {
          // The query is encoded in one pass once its end is known, with a set that depends on the
          // scheme.
          const EncodeSet set = special() ? EncodeSet::kSpecialQuery : EncodeSet::kQuery;
          for (char32_t code_point : buffer_) detail::append_percent_encoded(*url_.query, code_point, set);
          buffer_.clear();
          if (c == '#') start_fragment();
        } else {
          buffer_ += c;
        }
        return std::nullopt;

      case State::kFragment:
        if (c != kEof) detail::append_percent_encoded(*url_.fragment, c, EncodeSet::kFragment);
        return std::nullopt;
    }
    return std::nullopt;
  }

  std::u32string input_;
  // Not owned; null when there is no base. kNoScheme rejects that case, so the relative states can
  // dereference it freely.
  const Url* base_;
  Url url_;
  State state_ = State::kSchemeStart;
  // Text of the component being read; a state that finishes with it must clear it for the next
  // one. kFileHost keeps it on purpose for a drive letter.
  std::u32string buffer_;
  // Signed because a restart or step back can leave it at -1 until run() increments it.
  std::ptrdiff_t pointer_ = 0;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

}  // namespace

Result<Url, ParseError> parse(std::string_view input) { return Parser(preprocess(input), nullptr).run(); }

// The base is read only during the call and its parts are copied, so the result does not depend on
// its lifetime.
Result<Url, ParseError> parse(std::string_view input, const Url& base) {
  return Parser(preprocess(input), &base).run();
}

}  // namespace core::url
