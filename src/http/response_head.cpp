/*
 * Gives a response head's status as text and looks up header fields by name.
 */
#include "core/text.hpp"
#include "http/client.hpp"

namespace http {

std::string ResponseHead::status_line() const {
  auto line = std::to_string(status);
  if (!reason.empty()) line += " " + reason;
  return line;
}

std::optional<std::string> ResponseHead::header(std::string_view name) const {
  // The first match wins when a field is repeated; a field with an empty value is still found.
  for (const auto& [key, value] : headers) {
    if (core::iequals_ascii(key, name)) return value;
  }
  return std::nullopt;
}

}  // namespace http
