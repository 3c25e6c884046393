// Crash reports: the record and its JSON form, claiming and reading report files, synthesising a
// report for an abnormal client exit, and pruning the crashes folder.
//
// Every function here blocks on the file system; callers on the runtime run them on the blocking
// pool. None of them fails: problems only mean "no report" or "no companion file".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace crash_report {

namespace fs = std::filesystem;

enum class CrashKind { Panic, FatalStartup, MissingAssets, NativeCrash };

std::string_view crash_kind_name(CrashKind kind);
// Trimmed and ASCII lower-cased; anything unknown is a panic.
CrashKind parse_crash_kind(std::string_view text);

// The platform profile's: "macos" and "aarch64", or the running Linux kernel's name and machine.
std::string_view default_os();
std::string_view default_arch();
std::string_view default_thread();  // "process"

struct CrashReport {
  std::uint32_t schema_version = 1;
  std::string crash_id;
  CrashKind kind = CrashKind::Panic;
  std::string timestamp_utc;
  std::optional<std::int32_t> exit_code;
  std::string client_version;
  std::optional<std::string> channel;
  std::string os{default_os()};
  std::string arch{default_arch()};
  std::string thread{default_thread()};
  std::optional<std::string> location;
  std::string message;
  std::optional<std::string> backtrace;
  std::optional<std::string> log_file;
  std::optional<std::string> output_log_tail;  // left out of the JSON when absent

  bool operator==(const CrashReport&) const = default;
};

// Members in their fixed order; absent optionals are null except output_log_tail, which is omitted.
core::Json to_json(const CrashReport& report);
// Object form (any member may be missing, unknown members ignored) or positional array form.
// Nothing on a syntax error, trailing text, a duplicate member or a member of the wrong type.
std::optional<CrashReport> parse_crash_report(std::string_view text);

// Redacts every free-text member of a report the client wrote itself (message, location,
// backtrace, log file, output tail, channel), before it is shown, stored or copied.
void redact_report_texts(CrashReport& report);

// Claims the report file by renaming it, reads it and deletes it. Exactly one of several
// concurrent consumers (threads or processes) gets a given file. Its texts are redacted; when it
// carries no output tail and a session log is given, the redacted tail of that log is added.
std::optional<CrashReport> consume_crash_report_file(const fs::path& report_path,
                                                     const std::optional<fs::path>& session_log);

// How a client process ended, as the watcher saw it.
struct NativeExitFacts {
  std::optional<int> exit_code;  // set when the process exited
  std::optional<int> signal;     // set when a signal ended it
  std::optional<std::string> client_version;
  std::optional<std::string> channel;
  std::optional<fs::path> session_log;
  fs::path crash_dir;
};

std::string describe_native_exit(bool has_exit_code, int exit_code, bool signalled, int signal);

// Builds the report for an exit without a client-written report, writes "crash-{id}.log" and
// "crash-{id}.json" into the crashes folder and prunes it to 20 of each. Always returns a report.
CrashReport synthesize_native_crash(const NativeExitFacts& facts);

// The exact text form written next to a synthesised report.
std::string render_text_report(const CrashReport& report);

// The last `max_lines` lines of a UTF-8 log, trimmed, redacted, at most `max_chars` characters.
std::optional<std::string> read_log_tail(const fs::path& log_path, std::size_t max_lines, std::size_t max_chars);

inline constexpr std::size_t kTailLines = 60;
inline constexpr std::size_t kTailChars = 4096;
// How much of the end of a session log is read for its tail.
inline constexpr std::size_t kMaxLogTailBytes = 1024 * 1024;
inline constexpr std::size_t kKeepCrashFiles = 20;

// Keeps the `keep` newest ".log" and ".json" files, never touching the protected paths or
// "pending_crash.json".
void rotate_crash_dir(const fs::path& dir, std::size_t keep, const std::vector<fs::path>& protect);

// Keeps the `keep` newest regular files with the extension (newest by modification time, then by
// name in descending byte order) and deletes the other candidates. Protected names are skipped.
void prune_entries_by_extension(const fs::path& dir, std::string_view extension, std::size_t keep,
                                const std::set<std::string>& protected_names);

// The name a claimed file gets: "{stem}.{pid}.{seq}.consuming".
std::string claimed_file_name(const fs::path& report_path, std::uint64_t claim_seq);

}  // namespace crash_report
