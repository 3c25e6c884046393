// Host parsing of the URL parser: domains (through IDNA), IPv4, IPv6 and opaque hosts.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/url/url.hpp"

namespace core::url::detail {

// Parses a host and returns its serialisation. Opaque hosts are those of non-special URLs.
Result<std::string, ParseError> parse_host(std::u32string_view input, bool is_opaque);

// Domain to ASCII through UTS #46 (non-transitional, hyphen and DNS length checks off).
Result<std::string, ParseError> domain_to_ascii(std::u32string_view domain);

}  // namespace core::url::detail
