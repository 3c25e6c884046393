// Removal of credentials and home-folder paths from log text before it enters a crash report.
//
// A single forward scan per line (no regular expressions) followed by a split-and-join word pass.
// Every replaced secret becomes "<REDACTED>"; the home folders become "<HOME>" and "<USERPROFILE>".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace crash_report {

inline constexpr std::string_view kRedactedMarker = "<REDACTED>";
inline constexpr std::size_t kMinSecretValueBytes = 8;
inline constexpr std::size_t kMaxSecretValues = 32;

// Remembers a secret the launcher itself holds or handed out (a handoff code): from now on every
// whole text redacted here loses each occurrence of it, whatever surrounds it. Values shorter
// than kMinSecretValueBytes are ignored; the oldest of more than kMaxSecretValues is forgotten.
// Thread-safe.
void remember_secret_value(std::string_view value);

// Whole texts: drops NUL characters, redacts every line and replaces the values of the HOME and
// USERPROFILE environment variables (read at call time). Lines are joined with single line feeds.
std::string redact_sensitive_text(std::string_view text);

// One line without its line break: credential keys and values (a key is any run of word
// characters and hyphens ending in a credential name; quoted, escaped once or more, percent-encoded
// once or more, or an XML element), bearer tokens, JSON Web Tokens, private keys and the values of
// password/account/handoff-code flags. Also collapses runs of white space. Whole texts also hide
// what continues on the next lines: a value after its key, a private-key block, a split token.
std::string redact_line_credentials(std::string_view line);

// The last `max_chars` characters (Unicode scalar values) of the text; never splits a character.
std::string tail_chars_safe(std::string_view text, std::size_t max_chars);

}  // namespace crash_report
