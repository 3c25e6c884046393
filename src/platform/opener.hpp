// The OS opener: hands a URL or a folder to the platform profile's opener program (`xdg-open`),
// found on PATH. The opener is started and left to run (browsers may keep it alive); the one
// background reaper collects its exit, and an exit with an error status is reported to the caller
// who asked (no browser or file manager could be opened).
//
// What reaches the opener is checked first, because it decides what the desktop starts: a URL is
// parsed and passed in its serialised form only when it is http or https with a host, or mailto;
// a folder is passed as an absolute, normalised path (it begins with "/", so it can never read as
// an option) and only when it is a folder.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace platform {

// Told, on another thread, when the started opener exits with an error: "xdg-open exited with
// status 3".
using OpenerFailure = std::function<void(const std::string& error)>;

core::Status open_url(std::string_view url, OpenerFailure on_failure = {});
core::Status open_path(const std::filesystem::path& folder);

// "refusing to open {url}: only http, https and mailto URLs"
std::string url_refusal(std::string_view url);
// A mailto URL with fields beyond subject, body, cc and bcc (any letter case) is refused.
std::string mailto_refusal(std::string_view url);

}  // namespace platform
