/*
 * Reduces an update feed's JSON to one FeedEntry and fills in the placeholders of the endpoint it
 * is fetched from. Target names are listed most specific first, and parse_feed takes the first of
 * them that the feed's platforms object contains, so the order of that list decides which download
 * wins. Failures come back as message texts, and no state is kept between calls.
 */
#include "platform/updater/feed.hpp"

#include <algorithm>
#include <utility>

#include "core/text.hpp"

namespace platform::updater {
namespace {

// A member of another type counts as absent, so a numeric version falls through to name, and a
// null notes leaves its optional empty.
std::optional<std::string> string_member(const core::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// A bundle of "deb" gives linux-x86_64-deb, then linux-x86_64. The plain name must stay last:
// check_binding prints the last element as this build's target.
std::vector<std::string> target_names(std::string_view os, std::string_view arch, std::string_view bundle) {
  const std::string base = std::string(os) + "-" + std::string(arch);
  if (bundle.empty()) return {base};
  return {base + "-" + std::string(bundle), base};
}

std::string_view this_os() { return "linux"; }

std::string_view this_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#else
  return "unknown";
#endif
}

core::Result<FeedEntry, std::string> parse_feed(const core::Json& feed, const std::vector<std::string>& targets) {
  if (!feed.is_object()) return core::fail(std::string("update feed is not a JSON object"));
  auto version_text = string_member(feed, "version");
  if (!version_text) version_text = string_member(feed, "name");
  if (!version_text) return core::fail(std::string("update feed has no version"));
  auto version = parse_version(*version_text);
  if (!version) return core::fail("update feed version is not a semantic version: " + *version_text);

  FeedEntry entry;
  entry.version = std::move(*version);
  entry.notes = string_member(feed, "notes");
  entry.pub_date = string_member(feed, "pub_date");
  entry.raw = feed;

  // Points into feed, not to a copy. Without platforms it stays on the top-level object and
  // entry.target stays empty, which also selects the wording of the errors below.
  const core::Json* download = &feed;
  if (auto platforms = feed.find("platforms"); platforms != feed.end()) {
    if (!platforms->is_object()) return core::fail(std::string("update feed platforms is not an object"));
    // Searches in the order of targets, not of the feed, so a bundle-specific entry beats the
    // plain one.
    auto found = std::find_if(targets.begin(), targets.end(), [&](const std::string& t) { return platforms->contains(t); });
    if (found == targets.end()) return core::fail("update feed has no download for target " + core::join(targets, ", "));
    download = &(*platforms)[*found];
    entry.target = *found;
    if (!download->is_object()) return core::fail("update feed entry " + *found + " is not an object");
  }
  auto url = string_member(*download, "url");
  auto signature = string_member(*download, "signature");
  const std::string where = entry.target.empty() ? std::string("update feed") : "update feed entry " + entry.target;
  if (!url) return core::fail(where + " has no url");
  if (!signature) return core::fail(where + " has no signature");
  entry.url = std::move(*url);
  entry.signature = std::move(*signature);
  return entry;
}

std::string expand_endpoint(std::string_view endpoint, const EndpointValues& values) {
  std::string out(endpoint);
  const std::pair<std::string_view, const std::string*> names[] = {
      {"current_version", &values.current_version},
      {"target", &values.target},
      {"arch", &values.arch},
      {"bundle_type", &values.bundle_type},
  };
  // With target "linux" and arch "x86_64", the path {{target}}/{{arch}} becomes linux/x86_64.
  for (const auto& [name, value] : names) {
    core::replace_all(out, "{{" + std::string(name) + "}}", *value, false);
    core::replace_all(out, "%7B%7B" + std::string(name) + "%7D%7D", *value, true);
  }
  return out;
}

}  // namespace platform::updater
