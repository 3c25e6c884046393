/*
 * Picks the API URL and realm for a launch by trying sources in a fixed order and taking the first
 * that yields a value. Blank text counts as not given, so it falls through to the next source. The
 * realm depends on the URL already chosen, so that is resolved first.
 */
#include "commands/launch_resolution.hpp"

#include "core/text.hpp"
#include "talvex/build_settings.hpp"

namespace commands {
namespace {

std::optional<std::string> non_blank(std::string_view text) {
  const auto trimmed = core::trim(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> api_from_args(const std::vector<std::string>& args) {
  constexpr std::string_view kFlag = "--api";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // The length test must come before the index. `--api=abc` passes, while `--apikey=1` fails
    // because the character after the flag is `k`.
    if (arg.size() > kFlag.size() && arg.substr(0, kFlag.size()) == kFlag && arg[kFlag.size()] == '=') {
      // A blank value does not end the search: `--api= --api=abc` as two arguments yields `abc`.
      if (auto value = non_blank(arg.substr(kFlag.size() + 1))) return value;
    } else if (arg == kFlag && i + 1 < args.size()) {
      if (auto value = non_blank(args[i + 1])) return value;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string resolve_launch_api_url(const std::optional<std::string>& api_url, const std::vector<std::string>& args) {
  if (api_url) {
    if (auto value = non_blank(*api_url)) return *value;
  }
  if (auto value = api_from_args(args)) return *value;
  return std::string(talvex::settings::kApiBaseUrl);
}

std::string resolve_launch_realm(const std::optional<std::string>& realm, const std::optional<std::string>& channel,
                                 const std::string& api_url) {
  // An explicit realm wins and is not limited to the two names below.
  if (realm) {
    if (auto value = non_blank(*realm)) return core::ascii_lower(*value);
  }
  // The URL outranks the channel: an address ending in `/realms/live/` gives "live" even when the
  // channel is "test".
  const std::string_view base = core::strip_trailing_slashes(core::trim(api_url));
  if (base.ends_with("/realms/test")) return "test";
  if (base.ends_with("/realms/live")) return "live";
  if (channel && core::iequals_ascii(core::trim(*channel), "test")) return "test";
  return "live";
}

}  // namespace commands
