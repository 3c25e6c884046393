// Whether the web view's sandbox can start here. The web process runs inside bubblewrap (with
// xdg-dbus-proxy beside it), started from their fixed install paths; when bubblewrap cannot make
// its namespaces (a kernel or security policy that refuses them to normal users), the toolkit
// aborts the whole launcher. Trying bubblewrap once, the way the web process needs it, before the
// view exists turns that into an error the launcher can explain.
#pragma once

#include <chrono>
#include <filesystem>

#include "core/result.hpp"

namespace platform {

struct SandboxPrograms {
  std::filesystem::path bubblewrap = "/usr/bin/bwrap";
  std::filesystem::path dbus_proxy = "/usr/bin/xdg-dbus-proxy";
};

// Fails with why: "/usr/bin/bwrap is missing (package bubblewrap)", or "/usr/bin/bwrap cannot
// start a sandbox: " followed by what it said (or its exit), or that it did not finish in time.
core::Status check_web_sandbox(const SandboxPrograms& programs = {},
                               std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace platform
