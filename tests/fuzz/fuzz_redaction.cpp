// Feeds arbitrary bytes to the redaction of log text with fixed home folders set, and checks
// that it never crashes, that the home folder never survives it, and that redacting its own
// output changes nothing. The line split drops one trailing empty line per pass, so the fixed
// point is checked on text as the log tail hands it over: without NUL characters and trimmed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "crash_report/redaction.hpp"

namespace {

constexpr std::string_view kHome = "/home/fuzzuser";
constexpr std::string_view kProfile = "C:\\Users\\fuzzprofile";

[[noreturn]] void violated(const char* what, std::string_view input, std::string_view output) {
  std::fprintf(stderr, "%s\ninput:  %.*s\noutput: %.*s\n", what, static_cast<int>(input.size()), input.data(),
               static_cast<int>(output.size()), output.data());
  std::abort();
}

void check_fixed_point(std::string_view input, const std::string& once, std::string (*redact)(std::string_view)) {
  const std::string twice = redact(once);
  if (twice != once) violated("redacting the output again changes it", input, once + "\n  then: " + twice);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("HOME", std::string(kHome).c_str(), 1);
  ::setenv("USERPROFILE", std::string(kProfile).c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string redacted = crash_report::redact_sensitive_text(input);
  if (redacted.find(kHome) != std::string::npos) violated("HOME survived", input, redacted);
  if (redacted.find(kProfile) != std::string::npos) violated("USERPROFILE survived", input, redacted);

  std::string text;
  for (char c : input) {
    if (c != '\0') text.push_back(c);
  }
  const std::string_view trimmed = core::trim(text);
  check_fixed_point(trimmed, crash_report::redact_sensitive_text(trimmed), crash_report::redact_sensitive_text);

  const std::string_view line = input.substr(0, input.find('\n'));
  check_fixed_point(line, crash_report::redact_line_credentials(line), crash_report::redact_line_credentials);

  const std::size_t keep = size % 97;
  const std::string tail = crash_report::tail_chars_safe(redacted, keep);
  if (!std::string_view(redacted).ends_with(tail) || (keep == 0 && !tail.empty())) {
    violated("tail is not a suffix", redacted, tail);
  }
  return 0;
}
