/*
 * Checks the callback that hands a login URL to the system browser, using a shell that records its
 * calls instead of performing them. The recorded order shows that the URL is sent out as an event
 * first and opened second, whether or not the open succeeds.
 */
#include <gtest/gtest.h>

#include "commands/auth_commands.hpp"

namespace commands {
namespace {

// A shell that writes down what it was asked to do, in order.
class RecordingShell final : public core::Shell {
 public:
  std::vector<std::string> calls;
  std::optional<std::string> open_failure;

  void emit(std::string_view event, const core::Json& payload) override {
    calls.push_back("emit " + std::string(event) + " " + payload.dump());
  }
  std::shared_ptr<core::MainWindow> main_window() override { return nullptr; }
  core::Status open_url(const std::string& url) override {
    // The call is recorded before a failure is returned, so a refused open still counts as one
    // entry in calls.
    calls.push_back("open " + url);
    if (open_failure) return core::fail(*open_failure);
    return {};
  }
  core::Status open_path(const std::string&) override { return {}; }
};

TEST(LoginBrowserCallback, AnnouncesTheUrlBeforeOpeningIt) {
  RecordingShell shell;
  auto callback = make_login_browser_callback(shell);
  EXPECT_TRUE(callback("https://id.example/auth?x=1"));
  EXPECT_EQ(shell.calls, (std::vector<std::string>{R"(emit auth_login_url {"authorizationUrl":"https://id.example/auth?x=1"})",
                                                   "open https://id.example/auth?x=1"}));
}

TEST(LoginBrowserCallback, AFailedOpenStillAnnouncedTheUrl) {
  RecordingShell shell;
  shell.open_failure = "xdg-open not found";
  auto result = make_login_browser_callback(shell)("https://id.example/auth");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "browser_open_failed: Could not open system browser: xdg-open not found");
  // A hard assertion, because the next line reads calls[0] and must not do so on an empty vector.
  ASSERT_EQ(shell.calls.size(), 2u);
  EXPECT_TRUE(shell.calls[0].starts_with("emit auth_login_url "));
}

}  // namespace
}  // namespace commands
