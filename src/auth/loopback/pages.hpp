// The pages the loopback receiver shows in the browser at the end of a sign-in, in the language of
// the launcher's interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace auth::loopback {

enum class PageLanguage { English, Portuguese, Spanish };

// "pt-BR" and "es-ES" (the interface's locale tags, any ASCII case); English for anything else.
PageLanguage page_language_for(std::string_view locale_tag);

std::string html_escape(std::string_view text);
// A small self-contained page (inline style only) declaring `lang`; every text is HTML-escaped.
std::string render_loopback_html_page(std::string_view lang, std::string_view title, std::string_view heading,
                                      std::string_view message, bool is_error);

std::string security_check_failed_page(PageLanguage language = PageLanguage::English);
// The provider's description, or a generic line when it sent none; a provider "access_denied"
// (the player declined on the provider's page) reads as a cancelled sign-in, not a failure.
std::string sign_in_failed_page(const std::optional<std::string>& message,
                                PageLanguage language = PageLanguage::English, bool declined = false);
std::string signed_in_page(PageLanguage language = PageLanguage::English);
std::string missing_code_page(PageLanguage language = PageLanguage::English);

}  // namespace auth::loopback
