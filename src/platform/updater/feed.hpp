// The launcher's update feed: which version it offers and which download this platform takes.
//
//   {"version": "1.2.3", "notes": "...", "pub_date": "2024-05-01T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "...", "signature": "..."}},
//    "url": "...", "signature": "..."}
//
// `name` stands in for a missing `version`; the top-level `url`/`signature` serve only when
// `platforms` is absent. `signature` is the base64 text of a minisign signature file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/updater/semver.hpp"

namespace platform::updater {

struct FeedEntry {
  Version version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
  std::string target;  // the platforms member used; empty for the top-level download
  core::Json raw;      // the whole feed object
};

// Target names in lookup order: "{os}-{arch}-{bundle}" (when there is a bundle kind), "{os}-{arch}".
std::vector<std::string> target_names(std::string_view os, std::string_view arch, std::string_view bundle);

// This build's operating system and processor names ("linux", "x86_64").
std::string_view this_os();
std::string_view this_arch();

core::Result<FeedEntry, std::string> parse_feed(const core::Json& feed, const std::vector<std::string>& targets);

// Replaces {{current_version}}, {{target}}, {{arch}} and {{bundle_type}} (also percent-encoded,
// %7B%7B...%7D%7D in either letter case) in an endpoint.
struct EndpointValues {
  std::string current_version;
  std::string target;
  std::string arch;
  std::string bundle_type;
};
std::string expand_endpoint(std::string_view endpoint, const EndpointValues& values);

}  // namespace platform::updater
