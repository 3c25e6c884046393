// Feeds arbitrary text to the URL parser, alone and against bases, and checks that a parsed URL
// serialises to a text that parses back to the same serialisation. The form codec gets the same
// bytes. Input layout: URL text, then optionally a NUL byte and a base text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/url/url.hpp"

namespace {

using core::url::Url;

[[noreturn]] void violated(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

void check_round_trip(const core::Result<Url, core::url::ParseError>& result) {
  if (!result) {
    (void)core::url::describe(result.error());
    return;
  }
  const std::string href = result->href();
  (void)core::url::api_view(*result);
  const auto again = core::url::parse(href);
  if (!again) violated("href does not parse", href);
  if (again->href() != href) violated("href changes when parsed again", href + " -> " + again->href());
}

void check_form(std::string_view bytes) {
  const auto pairs = core::url::form_parse(bytes);
  const std::string serialized = core::url::form_serialize(pairs);
  if (core::url::form_parse(serialized) != pairs) violated("form pairs change after serialising", serialized);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t separator = bytes.find('\0');
  const std::string_view input = bytes.substr(0, separator);

  static const Url kSpecialBase = *core::url::parse("https://user:pw@example.org:8080/a/b/c?q#f");
  static const Url kFileBase = *core::url::parse("file:///C:/dir/file");
  static const Url kOpaqueBase = *core::url::parse("sc:opaque?q");

  check_round_trip(core::url::parse(input));
  check_round_trip(core::url::parse(input, kSpecialBase));
  check_round_trip(core::url::parse(input, kFileBase));
  check_round_trip(core::url::parse(input, kOpaqueBase));
  if (separator != std::string_view::npos) {
    const auto base = core::url::parse(bytes.substr(separator + 1));
    if (base) check_round_trip(core::url::parse(input, *base));
  }
  check_form(bytes);
  return 0;
}
