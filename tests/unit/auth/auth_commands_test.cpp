#include <gtest/gtest.h>

#include "commands/auth_commands.hpp"

namespace commands {
namespace {

// A shell that writes down what it was asked to do, in order.
class RecordingShell final : public core::Shell {
 public:
  std::vector<std::string> calls;
  std::optional<std::string> open_failure;
  std::optional<std::string> opener_gives_up;  // what a started opener reports later

  void emit(std::string_view event, const core::Json& payload) override {
    calls.push_back("emit " + std::string(event) + " " + payload.dump());
  }
  std::shared_ptr<core::MainWindow> main_window() override { return nullptr; }
  core::Status open_url(const std::string& url) override {
    calls.push_back("open " + url);
    if (open_failure) return core::fail(*open_failure);
    return {};
  }
  core::Status open_path(const std::string&) override { return {}; }
  core::Status open_url_reporting(const std::string& url, std::function<void(const std::string&)> on_failure) override {
    auto opened = open_url(url);
    if (opened && opener_gives_up) on_failure(*opener_gives_up);
    return opened;
  }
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

// The opener started but gave up: the sign-in goes on waiting, and the interface learns the address
// to show with the reason.
TEST(LoginBrowserCallback, AnOpenerThatGivesUpIsAnnouncedWithTheUrl) {
  RecordingShell shell;
  shell.opener_gives_up = "xdg-open exited with status 3";
  EXPECT_TRUE(make_login_browser_callback(shell)("https://id.example/auth"));
  EXPECT_EQ(shell.calls, (std::vector<std::string>{
                             R"(emit auth_login_url {"authorizationUrl":"https://id.example/auth"})",
                             "open https://id.example/auth",
                             R"(emit auth_browser_open_failed {"authorizationUrl":"https://id.example/auth",)"
                             R"("error":"xdg-open exited with status 3"})",
                         }));
}

}  // namespace
}  // namespace commands
