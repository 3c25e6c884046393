// Which game API and realm a launch talks to, from the launch_game arguments.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace commands {

// apiUrl when given (trimmed, non-empty); else the first "--api=VALUE" or "--api" "VALUE" in args
// that yields a non-empty trimmed value; else the default API base URL setting. Not validated here.
std::string resolve_launch_api_url(const std::optional<std::string>& api_url, const std::vector<std::string>& args);

// realm when given (trimmed, ASCII lower-cased); else "test"/"live" when the API URL (trimmed,
// trailing slashes removed) ends with "/realms/test" or "/realms/live"; else "test" when channel is
// "test" (trimmed, any case); else "live".
std::string resolve_launch_realm(const std::optional<std::string>& realm, const std::optional<std::string>& channel,
                                 const std::string& api_url);

}  // namespace commands
