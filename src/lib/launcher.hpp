// The launcher's entry: start-up in its fixed order and the application's lifetime.
//
// run(): builds the shared HTTP client (its failure ends start-up before anything else exists),
// the managed objects (runtime state, sign-in service, HTTP client), the platform services in
// order (single-instance guard, OS opener, self-updater, process control), the command
// dispatcher, then the window "main" with the embedded interface, and runs the event loop. A
// second start hands over to the running launcher and exits 0 before any window exists. When the
// window closes the process exits with the loop's status; run() returns only on failure.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "commands/app.hpp"
#include "commands/dispatcher.hpp"
#include "core/result.hpp"
#include "platform/assets.hpp"

namespace launcher_lib {

// What the embedded application configuration holds, as far as it can differ between builds.
struct LaunchConfig {
  std::string version;            // reported to the interface; the updater compares against it
  std::string update_endpoint;    // the update feed URL
  std::string update_public_key;  // base64 of the minisign public key file
  const platform::AssetTable* assets = nullptr;
  std::string start_path = "/index.html";
  std::vector<std::string> document_start_scripts;
  // Extra commands beside the launcher's (test hosts only).
  std::function<void(commands::Dispatcher&, commands::AppContext&)> extra_commands;
};

// The configuration embedded in this build: build-time settings and the interface assets.
LaunchConfig embedded_config();

core::Status run();
core::Status run(const LaunchConfig& config);

// What main() does with run()'s outcome: on failure one line on standard error and 1.
int exit_code_for(const core::Status& status);

// The one command-line option: "--version" as the only argument. main() then prints
// "Talvex Launcher <version>" and returns before anything starts (no hand-over to a running
// launcher, no window). Any other arguments are ignored, as a second start's are.
bool asks_for_version(int argc, const char* const* argv);
// Prints the version line; 0, or 1 when standard output cannot take it.
int print_version();

}  // namespace launcher_lib
