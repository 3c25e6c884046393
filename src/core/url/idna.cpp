#include <unicode/uidna.h>

#include <algorithm>

#include "core/url/encoding.hpp"
#include "core/url/host.hpp"

namespace core::url::detail {
namespace {

// The URL Standard runs UTS #46 with CheckHyphens and VerifyDnsLength off; ICU always reports those
// conditions, so their bits are ignored here.
constexpr std::uint32_t kIgnoredErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                         UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                         UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

const UIDNA* uts46() {
  // Created once; ICU's UTS #46 object is immutable and safe to share between threads.
  static const UIDNA* const instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
    return U_SUCCESS(status) ? idna : nullptr;
  }();
  return instance;
}

bool needs_idna(std::u32string_view domain) {
  if (std::any_of(domain.begin(), domain.end(), [](char32_t c) { return c > 0x7F; })) return true;
  // An ASCII domain only needs the full algorithm when a label claims to be Punycode.
  std::size_t start = 0;
  while (start <= domain.size()) {
    const std::u32string_view label = domain.substr(start, domain.find('.', start) - start);
    if (label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' && label[2] == '-' &&
        label[3] == '-') {
      return true;
    }
    start += label.size() + 1;
  }
  return false;
}

}  // namespace

Result<std::string, ParseError> domain_to_ascii(std::u32string_view domain) {
  std::string result;
  if (!needs_idna(domain)) {
    for (char32_t c : domain) result += static_cast<char>(ascii_lower(c));
  } else {
    const UIDNA* idna = uts46();
    if (idna == nullptr) return fail(ParseError::kInvalidInternationalDomain);
    const std::string input = utf8_encode(domain);
    result.resize(input.size() * 4 + 64);
    for (int attempt = 0; attempt < 2; ++attempt) {
      UErrorCode status = U_ZERO_ERROR;
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      const int32_t length =
          uidna_nameToASCII_UTF8(idna, input.data(), static_cast<int32_t>(input.size()), result.data(),
                                 static_cast<int32_t>(result.size()), &info, &status);
      if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
        result.resize(static_cast<std::size_t>(length));
        continue;
      }
      if (U_FAILURE(status) || (info.errors & ~kIgnoredErrors) != 0) {
        return fail(ParseError::kInvalidInternationalDomain);
      }
      result.resize(static_cast<std::size_t>(length));
      break;
    }
  }
  if (result.empty()) return fail(ParseError::kInvalidInternationalDomain);
  return result;
}

}  // namespace core::url::detail
