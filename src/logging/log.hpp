// The launcher's own log: a rotating file (launcher.log, launcher.1.log, ...) in its folder under
// the per-user logs folder, for attaching to bug reports. Every record is one line, and every line
// passes through the crash-report redaction before it reaches the file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
}

namespace logging {

enum class Level { Debug, Info, Warn, Error };

inline constexpr std::size_t kMaxFileBytes = 1024 * 1024;
inline constexpr std::size_t kMaxFiles = 5;
// Longest record kept (after redaction); longer ones are cut at a character boundary.
inline constexpr std::size_t kMaxRecordBytes = 4096;
inline constexpr std::string_view kFileName = "launcher.log";

// "debug", "info", "warn", "error"; nullopt-like Info for any other text.
Level level_from_text(std::string_view text);

// One record as written: redacted, on one line, at most kMaxRecordBytes.
std::string prepare_record(std::string_view text);

class Log {
 public:
  // Opens (creating the folder) the rotating log in `dir`. When the folder or file cannot be made,
  // the log stays closed and drops every record: logging never fails its caller.
  static std::shared_ptr<Log> open(const std::filesystem::path& dir, std::size_t max_file_bytes = kMaxFileBytes,
                                   std::size_t max_files = kMaxFiles);
  // A log that drops everything (hosts without a log file).
  static std::shared_ptr<Log> closed();
  ~Log();

  bool is_open() const { return logger_ != nullptr; }
  const std::filesystem::path& dir() const { return dir_; }

  // Thread-safe; each record is flushed at once so a crash loses nothing already logged.
  void write(Level level, std::string_view text);
  void info(std::string_view text) { write(Level::Info, text); }
  void warn(std::string_view text) { write(Level::Warn, text); }
  void error(std::string_view text) { write(Level::Error, text); }

 private:
  Log(std::filesystem::path dir, std::shared_ptr<spdlog::logger> logger);
  std::filesystem::path dir_;
  std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace logging
