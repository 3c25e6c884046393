/*
 * Encodes form fields by passing the ordered pairs to the URL code's serializer.
 */
#include "core/url/url.hpp"
#include "http/client.hpp"

namespace http {

std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
  return core::url::form_serialize(fields);
}

}  // namespace http
