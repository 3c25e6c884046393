// Crash report files as the client writes them: a JSON object with the report members, written
// to a temporary name and renamed into place so the launcher never reads half a file.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace fake_client {

using Json = nlohmann::ordered_json;  // keeps members in the order the report form lists them

struct CrashFacts {
  std::string kind;
  std::optional<int> exit_code;
  std::string client_version;
  std::optional<std::string> channel;
  std::string message;
};

Json make_crash_report(const CrashFacts& facts);

// Empty on success, otherwise what went wrong.
std::string write_json_atomic(const std::filesystem::path& path, const Json& value);

}  // namespace fake_client
