// The log's two commands, and the dispatcher hook that records every command:
//   write_log {level, scope, message}: the interface's own log lines, into the same file;
//   open_logs_directory {}: shows the log folder in the file manager.
#pragma once

#include <memory>

#include "commands/dispatcher.hpp"
#include "core/shell.hpp"
#include "logging/log.hpp"

namespace logging {

inline constexpr std::string_view kWriteLogCommand = "write_log";

void register_log_commands(commands::Dispatcher& dispatcher, core::Shell& shell, std::shared_ptr<Log> log);

// Makes the dispatcher write one record per call; successful write_log calls (their line is the
// record) and title changes (they follow the update's progress) are left out.
void record_commands(commands::Dispatcher& dispatcher, std::shared_ptr<Log> log);

}  // namespace logging
