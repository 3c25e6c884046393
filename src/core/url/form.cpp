// application/x-www-form-urlencoded parsing and serialisation.
#include <algorithm>

#include "core/url/encoding.hpp"
#include "core/url/url.hpp"

namespace core::url {
namespace {

// Plus signs turn into spaces before percent-decoding, so an escaped plus survives: "a+b%2Bc"
// gives "a b+c". The trip through code points replaces invalid UTF-8 with U+FFFD.
std::string decode_form_text(std::string_view text) {
  std::string bytes(text);
  std::replace(bytes.begin(), bytes.end(), '+', ' ');
  return detail::utf8_encode(detail::utf8_decode(detail::percent_decode(bytes)));
}

}  // namespace

std::string form_urlencode(std::string_view text) {
  // The input is taken as UTF-8; invalid sequences are encoded as U+FFFD, as a string would be.
  const std::string utf8 = detail::utf8_encode(detail::utf8_decode(text));
  // The form set includes '&', '=', '+' and '%', so names and values cannot be mistaken for
  // separators.
  return detail::percent_encode_bytes(utf8, detail::EncodeSet::kFormUrlencoded, true);
}

std::string form_serialize(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Even a pair of empty strings writes "=", so out is empty only before the first pair.
    if (!out.empty()) out += '&';
    out += form_urlencode(name);
    out += '=';
    out += form_urlencode(value);
  }
  return out;
}

FormPairs form_parse(std::string_view body) {
  FormPairs pairs;
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t end = body.find('&', start);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view sequence = body.substr(start, end - start);
    // After the last sequence start is body.size() + 1, which ends the loop.
    start = end + 1;
    if (sequence.empty()) continue;
    const std::size_t equals = sequence.find('=');
    // Only the first '=' splits: "a=b=c" gives "a" and "b=c". Without one, the whole sequence is
    // the name and the value is empty.
    const std::string_view name = sequence.substr(0, equals);
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view() : sequence.substr(equals + 1);
    pairs.emplace_back(decode_form_text(name), decode_form_text(value));
  }
  return pairs;
}

}  // namespace core::url
