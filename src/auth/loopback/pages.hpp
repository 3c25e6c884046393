// The pages the loopback receiver shows in the browser at the end of a sign-in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace auth::loopback {

std::string html_escape(std::string_view text);
// A small self-contained page (inline style only); every text is HTML-escaped.
std::string render_loopback_html_page(std::string_view title, std::string_view heading, std::string_view message,
                                      bool is_error);

std::string security_check_failed_page();
// The provider's description, or a generic line when it sent none.
std::string sign_in_failed_page(const std::optional<std::string>& message);
std::string signed_in_page();
std::string missing_code_page();

}  // namespace auth::loopback
