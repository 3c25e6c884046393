// Test behaviour of the demo client. A behaviour text is a comma-separated list of directives,
// taken from the environment variable TALVEX_FAKE_CLIENT_MODE or, when that is unset or empty,
// from the file "fake-client-mode" in the --user-dir folder:
//
//   no-stdin             never read standard input (the handoff pipe is left undrained)
//   sleep:MS             sleep MS milliseconds
//   lines:N              print N numbered log lines (for log-tail tests)
//   crash-report[:KIND]  write a crash report to the --crash-out path (KIND defaults to "panic")
//   pending-crash[:KIND] write crashes/pending_crash.json below the --user-dir folder
//   exit:N               exit with code N at once
//   signal:N             die by signal N at once
//
// Directives other than no-stdin run in order after the handoff payload was read; without an
// exit or signal directive the client ends with exit code 0.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace fake_client {

struct Step {
  enum class Kind { Sleep, Lines, CrashReport, PendingCrash, Exit, Signal };
  Kind kind;
  long number = 0;   // milliseconds, line count, exit code or signal number
  std::string text;  // crash kind
};

struct Behaviour {
  bool read_stdin = true;
  std::vector<Step> steps;
};

// The behaviour, or the text of the first directive it does not understand.
std::variant<Behaviour, std::string> parse_behaviour(std::string_view text);

// The behaviour text from the environment or the mode file; empty when neither is set.
std::string behaviour_text(const std::optional<std::string>& user_dir);

}  // namespace fake_client
