/*
 * Builds a crash report as a JSON object and writes JSON values to disk. The two functions are
 * independent, so write_json_atomic also serves records that are not crash reports. Failures to
 * write or rename come back as text.
 */
#include "crash_file.hpp"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <system_error>

namespace fake_client {
namespace {

std::string utc_now(const char* pattern) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  gmtime_r(&now, &parts);
  char buffer[64];
  // The expanded pattern must fit in 64 bytes with its terminator, or strftime leaves the buffer
  // unspecified.
  std::strftime(buffer, sizeof buffer, pattern, &parts);
  return buffer;
}

}  // namespace

Json make_crash_report(const CrashFacts& facts) {
  Json report = Json::object();
  report["schema_version"] = 1;
  report["crash_id"] = "client-" + utc_now("%Y%m%d-%H%M%S") + "-" + std::to_string(getpid());
  report["kind"] = facts.kind;
  report["timestamp_utc"] = utc_now("%Y-%m-%dT%H:%M:%SZ");
  // An absent value becomes JSON null, so the member is there either way.
  report["exit_code"] = facts.exit_code ? Json(*facts.exit_code) : Json();
  report["client_version"] = facts.client_version;
  report["channel"] = facts.channel ? Json(*facts.channel) : Json();
  report["os"] = "macos";
  report["arch"] = "aarch64";
  report["thread"] = "main";
  report["location"] = "fake_client/main.cpp";
  report["message"] = facts.message;
  report["backtrace"] = "0: fake_client::run_steps\n1: fake_client::main\n2: start";
  report["log_file"] = nullptr;
  return report;
}

std::string write_json_atomic(const std::filesystem::path& path, const Json& value) {
  std::error_code ec;
  // An error here is not reported by itself; a folder that is still absent makes the write below
  // fail.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  // The temporary file sits beside the target because a rename is atomic only within one file
  // system.
  const std::filesystem::path temp = path.string() + ".tmp." + std::to_string(getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << value.dump(2);
    if (!out.flush()) return "cannot write " + temp.string();
  }
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    return "cannot rename onto " + path.string();
  }
  return {};
}

}  // namespace fake_client
