#include "patcher/transfer/sprite_url.hpp"

#include "core/text.hpp"
#include "core/url/encoding.hpp"

namespace patcher {

core::Result<core::url::Url, std::string> sprite_base(std::string_view base_url) {
  const std::string folder = std::string(core::strip_trailing_slashes(base_url)) + "/";
  auto parsed = core::url::parse(folder);
  if (!parsed) return core::fail("invalid sprite base URL \"" + std::string(base_url) + "\": " +
                                 std::string(core::url::describe(parsed.error())));
  if (parsed->has_opaque_path) return core::fail("invalid sprite base URL \"" + std::string(base_url) + "\": not a folder");
  return std::move(parsed).value();
}

std::string sprite_url(const core::url::Url& base, std::string_view file) {
  // A '%' in a name is a byte of the name, not the start of an escape; the path set takes care of
  // the space, '?' and '#'. "./" keeps a first segment with a ':' from reading as a scheme.
  std::string escaped;
  escaped.reserve(file.size() + 2);
  escaped += "./";
  for (const char c : file) {
    if (c == '%') {
      escaped += "%25";
    } else {
      escaped += c;
    }
  }
  auto resolved = core::url::parse(core::url::detail::percent_encode_bytes(escaped, core::url::detail::EncodeSet::kPath), base);
  // A relative path against a hierarchical base always resolves.
  return resolved ? resolved->href() : std::string();
}

}  // namespace patcher
