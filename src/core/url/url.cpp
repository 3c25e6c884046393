// The URL record's serialisations: href, path, origin and the URL API attributes.
#include "core/url/url.hpp"

#include <array>

namespace core::url {
namespace {

// A missing port does not make a scheme ordinary: "file" is special but has no default port.
struct SpecialScheme {
  std::string_view scheme;
  std::optional<std::uint16_t> port;
};

constexpr std::array<SpecialScheme, 6> kSpecialSchemes{{
    {"ftp", 21},
    {"file", std::nullopt},
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
}};

// Compares exactly, so the scheme must already be in lower case. The result points into the
// constant table and stays valid; null means the scheme is not special.
const SpecialScheme* find_special(std::string_view scheme) {
  for (const auto& entry : kSpecialSchemes) {
    if (entry.scheme == scheme) return &entry;
  }
  return nullptr;
}

// A missing host gives empty text, the same as an empty one.
std::string host_and_port(const Url& url) {
  std::string out = url.host.value_or(std::string());
  if (url.port) out += ":" + std::to_string(*url.port);
  return out;
}

}  // namespace

std::string_view describe(ParseError error) {
  // Without a default label, compilers can warn when a new enumerator has no text here.
  switch (error) {
    case ParseError::kRelativeUrlWithoutBase: return "relative URL without a base";
    case ParseError::kRelativeUrlWithOpaqueBase: return "relative URL with a base that has an opaque path";
    case ParseError::kEmptyHost: return "empty host";
    case ParseError::kInvalidPort: return "invalid port number";
    case ParseError::kInvalidDomainCharacter: return "invalid domain character";
    case ParseError::kInvalidHostCharacter: return "invalid host character";
    case ParseError::kInvalidInternationalDomain: return "invalid international domain name";
    case ParseError::kInvalidIpv4Address: return "invalid IPv4 address";
    case ParseError::kInvalidIpv6Address: return "invalid IPv6 address";
  }
  return "invalid URL";
}

// Returns nullopt both for unknown schemes and for "file"; is_special_scheme() tells them apart.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  const SpecialScheme* entry = find_special(scheme);
  return entry != nullptr ? entry->port : std::nullopt;
}

bool is_special_scheme(std::string_view scheme) { return find_special(scheme) != nullptr; }

bool Url::is_special() const { return is_special_scheme(scheme); }

std::string Url::pathname() const {
  if (has_opaque_path) return path.empty() ? std::string() : path[0];
  std::string out;
  for (const auto& segment : path) {
    // The slash goes before each segment, so ["a", ""] gives "/a/" and an empty list gives an
    // empty string.
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    // A password without a username still needs the '@' part: it is written as ":p@".
    if (includes_credentials()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += host_and_port(*this);
  } else if (!has_opaque_path && path.size() > 1 && path[0].empty()) {
    // Without "/." the empty first segment would read back as an empty host.
    out += "/.";
  }
  out += pathname();
  // Tests presence, not content, so an empty query keeps its bare '?'. The fragment works alike.
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::origin() const {
  if (scheme == "blob") {
    auto inner = parse(pathname());
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  if (scheme == "file" || !is_special() || !host) return "null";
  return scheme + "://" + host_and_port(*this);
}

UrlApiView api_view(const Url& url) {
  UrlApiView view;
  view.href = url.href();
  view.origin = url.origin();
  view.protocol = url.scheme + ":";
  view.username = url.username;
  view.password = url.password;
  view.host = host_and_port(url);
  view.hostname = url.host.value_or(std::string());
  view.port = url.port ? std::to_string(*url.port) : std::string();
  view.pathname = url.pathname();
  // Unlike href(), the attribute is empty for a bare '?', so a missing and an empty query look the
  // same here. The hash follows the same rule.
  view.search = url.query && !url.query->empty() ? "?" + *url.query : std::string();
  view.hash = url.fragment && !url.fragment->empty() ? "#" + *url.fragment : std::string();
  return view;
}

}  // namespace core::url
