#include "auth/loopback/pages.hpp"

#include "core/text.hpp"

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

std::string render_loopback_html_page(std::string_view lang, std::string_view title, std::string_view heading,
                                      std::string_view message, bool is_error) {
  const std::string accent = is_error ? "#b4413c" : "#c89b3c";
  std::string out;
  out += "<!doctype html><html lang=\"";
  out += html_escape(lang);
  out += "\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><title>";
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

namespace {

// Every text of one page in one language.
struct PageTexts {
  std::string_view title, heading, message;
};

struct LanguageTexts {
  std::string_view lang;
  PageTexts security, failed, declined, signed_in, missing_code;
};

constexpr LanguageTexts kEnglish{
    "en",
    {"Talvex Launcher \u2014 Security Check Failed", "Invalid authentication state",
     "Security verification failed. Please close this tab and retry sign-in in the Talvex Launcher."},
    {"Talvex Launcher \u2014 Sign-in Failed", "Sign-in was not completed",
     "You may close this tab and return to the Talvex Launcher."},
    {"Talvex Launcher \u2014 Sign-in Cancelled", "You cancelled sign-in",
     "You may close this tab. Sign in again from the Talvex Launcher whenever you are ready."},
    {"Talvex Launcher \u2014 Signed In", "Sign-in complete",
     "You can safely close this browser tab and return to the Talvex Launcher."},
    {"Talvex Launcher \u2014 Missing Code", "Missing authorization code",
     "The identity provider did not return an authorization code. Please retry from the Talvex Launcher."},
};

constexpr LanguageTexts kPortuguese{
    "pt-BR",
    {"Talvex Launcher \u2014 Falha na verificação de segurança", "Estado de autenticação inválido",
     "A verificação de segurança falhou. Feche esta aba e tente entrar novamente pelo Talvex Launcher."},
    {"Talvex Launcher \u2014 Falha no login", "O login não foi concluído",
     "Você pode fechar esta aba e voltar ao Talvex Launcher."},
    {"Talvex Launcher \u2014 Login cancelado", "Você cancelou o login",
     "Você pode fechar esta aba. Entre novamente pelo Talvex Launcher quando quiser."},
    {"Talvex Launcher \u2014 Login concluído", "Login concluído",
     "Você já pode fechar esta aba do navegador e voltar ao Talvex Launcher."},
    {"Talvex Launcher \u2014 Código ausente", "Código de autorização ausente",
     "O provedor de identidade não devolveu um código de autorização. Tente novamente pelo Talvex Launcher."},
};

constexpr LanguageTexts kSpanish{
    "es-ES",
    {"Talvex Launcher \u2014 Error en la comprobación de seguridad", "Estado de autenticación no válido",
     "La comprobación de seguridad ha fallado. Cierra esta pestaña y vuelve a iniciar sesión desde Talvex Launcher."},
    {"Talvex Launcher \u2014 Error al iniciar sesión", "No se completó el inicio de sesión",
     "Puedes cerrar esta pestaña y volver a Talvex Launcher."},
    {"Talvex Launcher \u2014 Inicio de sesión cancelado", "Has cancelado el inicio de sesión",
     "Puedes cerrar esta pestaña. Vuelve a iniciar sesión desde Talvex Launcher cuando quieras."},
    {"Talvex Launcher \u2014 Sesión iniciada", "Inicio de sesión completado",
     "Ya puedes cerrar esta pestaña del navegador y volver a Talvex Launcher."},
    {"Talvex Launcher \u2014 Falta el código", "Falta el código de autorización",
     "El proveedor de identidad no devolvió un código de autorización. Vuelve a intentarlo desde Talvex Launcher."},
};

const LanguageTexts& texts_for(PageLanguage language) {
  switch (language) {
    case PageLanguage::Portuguese: return kPortuguese;
    case PageLanguage::Spanish: return kSpanish;
    case PageLanguage::English: break;
  }
  return kEnglish;
}

std::string render(const LanguageTexts& texts, const PageTexts& page, std::string_view message, bool is_error) {
  return render_loopback_html_page(texts.lang, page.title, page.heading, message, is_error);
}

}  // namespace

PageLanguage page_language_for(std::string_view locale_tag) {
  if (core::iequals_ascii(locale_tag, "pt-BR")) return PageLanguage::Portuguese;
  if (core::iequals_ascii(locale_tag, "es-ES")) return PageLanguage::Spanish;
  return PageLanguage::English;
}

std::string security_check_failed_page(PageLanguage language) {
  const LanguageTexts& t = texts_for(language);
  return render(t, t.security, t.security.message, true);
}

std::string sign_in_failed_page(const std::optional<std::string>& message, PageLanguage language, bool declined) {
  const LanguageTexts& t = texts_for(language);
  if (declined) return render(t, t.declined, t.declined.message, false);
  return render(t, t.failed, message ? std::string_view(*message) : t.failed.message, true);
}

std::string signed_in_page(PageLanguage language) {
  const LanguageTexts& t = texts_for(language);
  return render(t, t.signed_in, t.signed_in.message, false);
}

std::string missing_code_page(PageLanguage language) {
  const LanguageTexts& t = texts_for(language);
  return render(t, t.missing_code, t.missing_code.message, true);
}

}  // namespace auth::loopback
