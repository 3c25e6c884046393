#include "logging/log.hpp"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "crash_report/redaction.hpp"

namespace logging {
namespace {

// Input beyond this is dropped before redaction; the record is cut far shorter afterwards.
constexpr std::size_t kMaxInputBytes = 64 * 1024;

std::string cut_at_char_boundary(std::string text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  text += " [cut]";
  return text;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

}  // namespace

Level level_from_text(std::string_view text) {
  if (text == "debug") return Level::Debug;
  if (text == "warn") return Level::Warn;
  if (text == "error") return Level::Error;
  return Level::Info;
}

std::string prepare_record(std::string_view text) {
  std::string redacted = crash_report::redact_sensitive_text(text.substr(0, kMaxInputBytes));
  for (char& c : redacted) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return cut_at_char_boundary(std::move(redacted), kMaxRecordBytes);
}

Log::Log(std::filesystem::path dir, std::shared_ptr<spdlog::logger> logger)
    : dir_(std::move(dir)), logger_(std::move(logger)) {}

Log::~Log() {
  if (logger_) logger_->flush();
}

std::shared_ptr<Log> Log::closed() { return std::shared_ptr<Log>(new Log({}, nullptr)); }

std::shared_ptr<Log> Log::open(const std::filesystem::path& dir, std::size_t max_file_bytes, std::size_t max_files) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // The log is the user's alone, whatever the umask: the folder 0700, every file 0600.
  if (ec || ::chmod(dir.c_str(), 0700) != 0) return closed();
  spdlog::file_event_handlers owner_only;
  owner_only.before_open = [](const spdlog::filename_t& name) {
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
  };
  owner_only.after_open = [](const spdlog::filename_t&, std::FILE* file) { (void)::fchmod(::fileno(file), 0600); };
  try {
    // rotate_on_open false: a restart continues the current file.
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>((dir / kFileName).string(), max_file_bytes,
                                                                       max_files - 1, false, owner_only);
    // Not registered with spdlog's global registry: the log belongs to whoever opened it.
    auto logger = std::make_shared<spdlog::logger>("launcher", std::move(sink));
    logger->set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %-5l %v", spdlog::pattern_time_type::utc);
    logger->set_level(spdlog::level::debug);
    logger->flush_on(spdlog::level::debug);
    logger->set_error_handler([](const std::string&) {});  // quiet: the back end prints nothing
    return std::shared_ptr<Log>(new Log(dir, std::move(logger)));
  } catch (const std::exception&) {
    return closed();
  }
}

void Log::write(Level level, std::string_view text) {
  if (!logger_) return;
  try {
    logger_->log(to_spdlog(level), spdlog::string_view_t(prepare_record(text)));
  } catch (const std::exception&) {
    // A full disk or a vanished folder loses the record, never the caller's work.
  }
}

}  // namespace logging
