// URL parsing and serialisation as the WHATWG URL Standard defines them, and the
// application/x-www-form-urlencoded format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace core::url {

enum class ParseError {
  kRelativeUrlWithoutBase,
  kRelativeUrlWithOpaqueBase,
  kEmptyHost,
  kInvalidPort,
  kInvalidDomainCharacter,
  kInvalidHostCharacter,
  kInvalidInternationalDomain,
  kInvalidIpv4Address,
  kInvalidIpv6Address,
};

// Short human-readable text, for example "relative URL without a base".
std::string_view describe(ParseError error);

// A parsed URL record. Every text is in its serialised (percent-encoded, ASCII) form.
struct Url {
  std::string scheme;    // lower case, without ':'
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialised: a domain, IPv4 dotted quad, "[IPv6]", opaque or empty
  std::optional<std::uint16_t> port;  // none when absent or equal to the scheme's default port
  std::vector<std::string> path;      // segments; one element holding the whole path when opaque
  bool has_opaque_path = false;
  std::optional<std::string> query;     // without '?'; empty when the URL ends in a bare '?'
  std::optional<std::string> fragment;  // without '#'; empty when the URL ends in a bare '#'

  bool is_special() const;
  bool includes_credentials() const { return !username.empty() || !password.empty(); }
  std::string pathname() const;
  std::string href() const;
  // The serialised origin: "scheme://host[:port]" for tuple origins, "null" for opaque ones.
  std::string origin() const;

  friend bool operator==(const Url&, const Url&) = default;
};

// The attribute values of the URL API for a parsed URL (protocol "https:", search "?q", ...).
struct UrlApiView {
  std::string href;
  std::string origin;
  std::string protocol;
  std::string username;
  std::string password;
  std::string host;      // host and ":port" when a port is set
  std::string hostname;
  std::string port;
  std::string pathname;
  std::string search;
  std::string hash;
};
UrlApiView api_view(const Url& url);

std::optional<std::uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

// The basic URL parser: input as UTF-8 (invalid sequences count as U+FFFD), absolute or against base.
Result<Url, ParseError> parse(std::string_view input);
Result<Url, ParseError> parse(std::string_view input, const Url& base);

// application/x-www-form-urlencoded.
using FormPairs = std::vector<std::pair<std::string, std::string>>;
// Percent-encodes one name or value with the form set; spaces become '+'.
std::string form_urlencode(std::string_view text);
std::string form_serialize(const FormPairs& pairs);
// Splits on '&', then on the first '='; '+' means space; invalid UTF-8 after decoding becomes U+FFFD.
FormPairs form_parse(std::string_view body);

}  // namespace core::url
