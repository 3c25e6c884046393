#include "platform/web_sandbox.hpp"

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "../core/temp_dir.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;
using core_test::TempDir;

TEST(WebSandbox, ExplainsWhyItCannotStart) {
  TempDir dir;
  const std::string namespaces = "bwrap: No permissions to creating new namespace, likely because the kernel does "
                                 "not allow non-privileged user namespaces.";
  struct Case {
    const char* label;
    std::string script;  // the stand-in bubblewrap; empty: none
    std::string error;   // after "<program> "; empty: it starts
  };
  const Case cases[] = {
      {"missing", "", "is missing (package bubblewrap)"},
      {"namespaces refused", "#!/bin/sh\necho '" + namespaces + "' >&2\nexit 1\n",
       "cannot start a sandbox: " + namespaces},
      {"silent failure", "#!/bin/sh\nexit 3\n", "cannot start a sandbox: it exited with status 3"},
      {"hangs", "#!/bin/sh\nexec sleep 30\n", "cannot start a sandbox: did not finish within 300 ms"},
      {"starts", "#!/bin/sh\n[ \"$1\" = --ro-bind ] && [ \"$(eval echo \\${$#})\" = /bin/true ]\n", ""},
  };
  const auto proxy = dir / "xdg-dbus-proxy";
  ASSERT_TRUE(core::write_file(proxy, "#!/bin/sh\n", 0755));
  for (const Case& c : cases) {
    const auto bwrap = dir / (std::string("bwrap-") + c.label);
    if (!c.script.empty()) {
      ASSERT_TRUE(core::write_file(bwrap, c.script, 0755));
    }
    const auto checked = check_web_sandbox({bwrap, proxy}, 300ms);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.label << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked) << c.label;
      EXPECT_EQ(checked.error(), bwrap.string() + " " + c.error) << c.label;
    }
  }
  const auto missing_proxy = check_web_sandbox({dir / "bwrap-starts", dir / "none"}, 300ms);
  ASSERT_FALSE(missing_proxy);
  EXPECT_EQ(missing_proxy.error(), (dir / "none").string() + " is missing (package xdg-dbus-proxy)");
}

// The programs the web view really uses, where they are installed: the check passes here, as the
// launcher's window opens here.
TEST(WebSandbox, TheInstalledBubblewrapStarts) {
  const SandboxPrograms installed;
  if (!core::path_exists(installed.bubblewrap)) GTEST_SKIP() << "bubblewrap is not installed";
  const auto checked = check_web_sandbox();
  EXPECT_TRUE(checked) << checked.error();
}

}  // namespace
}  // namespace platform
