#include "platform/navigation.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Navigation, OnlyTheEmbeddedOriginStaysInTheWindow) {
  using V = NavigationVerdict;
  struct Case {
    const char* uri;
    bool new_window;
    bool gesture;
    V verdict;
  };
  const Case cases[] = {
      {"app://main/index.html", false, false, V::Allow},
      {"app://main/index.html?scenario=x#top", false, true, V::Allow},
      {"app://main", false, false, V::Allow},
      {"about:blank", false, false, V::Allow},
      {"about:srcdoc", false, false, V::Allow},
      {"app://main/index.html", true, true, V::Refuse},     // no second window
      {"app://mainx/index.html", false, false, V::Refuse},  // another host
      {"app://other/index.html", false, true, V::Refuse},
      {"https://example.com/", false, false, V::Refuse},    // a script moving the page away
      {"https://example.com/", false, true, V::OpenExternally},
      {"HTTP://example.com/", true, true, V::OpenExternally},
      {"https://example.com/", true, false, V::Refuse},     // window.open without a click
      {"mailto:support@talvex.com", false, true, V::OpenExternally},
      {"file:///etc/passwd", false, true, V::Refuse},
      {"javascript:alert(1)", false, true, V::Refuse},
      {"data:text/html,hi", false, true, V::Refuse},
  };
  for (const auto& c : cases) {
    // A gtest failure does not name the table row, so the inputs are printed with it.
    EXPECT_EQ(decide_navigation(c.uri, c.new_window, c.gesture), c.verdict)
        << c.uri << " new_window=" << c.new_window << " gesture=" << c.gesture;
  }
}

TEST(Navigation, EmbeddedPathsDropQueryAndFragment) {
  EXPECT_EQ(embedded_path("app://main/index.html?scenario=basic"), "/index.html");
  EXPECT_EQ(embedded_path("app://main/assets/app.js#x"), "/assets/app.js");
  // No path means the root, also when a query follows the host directly.
  EXPECT_EQ(embedded_path("app://main"), "/");
  EXPECT_EQ(embedded_path("app://main?x"), "/");
  // The host must end where main ends; a plain prefix test would accept mainframe.
  EXPECT_EQ(embedded_path("app://mainframe/index.html"), std::nullopt);
  EXPECT_EQ(embedded_path("https://main/index.html"), std::nullopt);
}

}  // namespace
}  // namespace platform
