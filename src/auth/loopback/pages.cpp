/*
 * Assembles complete HTML documents as plain strings, with no template files and no outside
 * resources. The page functions at the end supply fixed texts and an error flag to
 * render_loopback_html_page, which sends title, heading and message through html_escape and sets
 * them between constant markup. Nothing is shared between calls, so their order does not matter.
 */
#include "auth/loopback/pages.hpp"

namespace auth::loopback {

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input means that the "&" of an entity just written is not escaped again:
  // "<b>" becomes "&lt;b&gt;". The bytes of multi-byte UTF-8 characters match no case and are
  // copied as they are.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string render_loopback_html_page(std::string_view title, std::string_view heading, std::string_view message,
                                      bool is_error) {
  // Used twice below, for the border of the card and the colour of the heading; it goes into the
  // style unescaped, so it must remain a constant chosen here.
  const std::string accent = is_error ? "#b4413c" : "#c89b3c";
  std::string out;
  out += "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
         "content=\"width=device-width,initial-scale=1\"><title>";
  out += html_escape(title);
  out += "</title><style>body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
         "background:#0b1220;color:#f3ebd9;font-family:-apple-system,BlinkMacSystemFont,'Segoe UI',Roboto,sans-serif;}"
         ".card{max-width:440px;margin:24px;padding:28px 32px;border-radius:6px;background:#131d31;border:1px solid ";
  out += accent;
  out += ";box-shadow:0 16px 40px rgba(0,0,0,.45);text-align:center;}h1{margin:0 0 12px;font-size:20px;color:";
  out += accent;
  out += ";}p{margin:0;font-size:14px;line-height:1.5;color:#d6ccb8;}</style></head><body><main class=\"card\"><h1>";
  out += html_escape(heading);
  out += "</h1><p>";
  out += html_escape(message);
  out += "</p></main></body></html>";
  return out;
}

std::string security_check_failed_page() {
  return render_loopback_html_page(
      "Talvex Launcher \u2014 Security Check Failed", "Invalid authentication state",
      "Security verification failed. Please close this tab and retry sign-in in the Talvex Launcher.", true);
}

// Only a missing message is replaced by the generic line; an empty one that is present would give
// an empty paragraph. The text can come from the query of the callback, so it relies on the
// escaping in the renderer.
std::string sign_in_failed_page(const std::optional<std::string>& message) {
  return render_loopback_html_page("Talvex Launcher \u2014 Sign-in Failed", "Sign-in was not completed",
                                   message.value_or("You may close this tab and return to the Talvex Launcher."),
                                   true);
}

std::string signed_in_page() {
  return render_loopback_html_page("Talvex Launcher \u2014 Signed In", "Sign-in complete",
                                   "You can safely close this browser tab and return to the Talvex Launcher.", false);
}

std::string missing_code_page() {
  return render_loopback_html_page(
      "Talvex Launcher \u2014 Missing Code", "Missing authorization code",
      "The identity provider did not return an authorization code. Please retry from the Talvex Launcher.", true);
}

}  // namespace auth::loopback
