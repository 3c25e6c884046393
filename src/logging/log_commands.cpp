/*
 * Connects command dispatchers to the launcher log. One function adds the commands that write to
 * the log and show its folder; the other installs an observer that passes each outcome through
 * describe_command and writes the result. The lambdas share ownership of the log but hold the
 * shell by reference, so the shell must live as long as the commands can run.
 */
#include "logging/log_commands.hpp"

#include "commands/folder_commands.hpp"
#include "logging/records.hpp"

namespace logging {

using commands::ArgType;
using commands::Args;
using commands::CommandResult;

void register_log_commands(commands::Dispatcher& dispatcher, core::Shell& shell, std::shared_ptr<Log> log) {
  dispatcher.add_sync(std::string(kWriteLogCommand),
                      {{"level", ArgType::String}, {"scope", ArgType::String}, {"message", ArgType::String, true}},
                      [log](const Args& args) -> CommandResult {
                        const std::string scope = args.string("scope").value_or("interface");
                        // A missing level is written as info, and so is an unknown one, because
                        // level_from_text falls back to it.
                        log->write(level_from_text(args.string("level").value_or("info")),
                                   "interface [" + scope + "] " + *args.string("message"));
                        return core::Json(nullptr);
                      });
  dispatcher.add_sync("open_logs_directory", {}, [&shell, log](const Args&) -> CommandResult {
    // A closed log has an empty folder path, so this also covers a log that could not be opened.
    if (log->dir().empty()) return core::fail(std::string("the launcher keeps no log in this host"));
    if (auto opened = commands::open_directory_in_os(shell, log->dir()); !opened) return core::fail(opened.error());
    return core::Json(nullptr);
  });
}

namespace {

// Commands whose success says nothing new: the interface's log line is its own record, and the
// title follows the update's progress, which the update's records already give.
bool quiet_when_ok(std::string_view name) { return name == kWriteLogCommand || name == "platform.window_set_title"; }

}  // namespace

void record_commands(commands::Dispatcher& dispatcher, std::shared_ptr<Log> log) {
  dispatcher.set_observer([log](const commands::CommandOutcome& outcome) {
    // Only successes are skipped: a quiet command that fails still gets its record.
    if (outcome.result.ok() && quiet_when_ok(outcome.name)) return;
    const Record record = describe_command(outcome);
    log->write(record.level, record.text);
  });
}

}  // namespace logging
