/*
 * Sorts URLs by plain text tests, without parsing them: the embedded origin must match exactly,
 * external schemes in either case.
 */
#include "platform/navigation.hpp"

#include "core/text.hpp"

namespace platform {

bool is_embedded_uri(std::string_view uri) {
  if (!uri.starts_with(kEmbeddedOrigin)) return false;
  const auto rest = uri.substr(kEmbeddedOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::optional<std::string> embedded_path(std::string_view uri) {
  if (!is_embedded_uri(uri)) return std::nullopt;
  auto rest = uri.substr(kEmbeddedOrigin.size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.empty()) return std::string("/");
  return std::string(rest);
}

bool is_external_url(std::string_view uri) {
  return core::starts_with_ascii_ci(uri, "https://") || core::starts_with_ascii_ci(uri, "http://") ||
         core::starts_with_ascii_ci(uri, "mailto:");
}

NavigationVerdict decide_navigation(std::string_view uri, bool new_window, bool user_gesture) {
  // The one window stays the one window, even for its own pages.
  if (!new_window && (is_embedded_uri(uri) || uri == "about:blank" || uri == "about:srcdoc")) {
    return NavigationVerdict::Allow;
  }
  // Embedded pages asking for a new window also get here, fail the external test and are refused.
  if (user_gesture && is_external_url(uri)) return NavigationVerdict::OpenExternally;
  return NavigationVerdict::Refuse;
}

}  // namespace platform
