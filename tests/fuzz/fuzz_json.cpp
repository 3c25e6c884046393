// Arbitrary bytes through both JSON readers. Whatever the strict reader accepts, the lenient one
// accepts with the same document, and both writers' output reads back to it. A refusal names a
// byte offset inside the input.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto strict = core::parse_json_strict(text);
  auto lenient = core::parse_json(text);
  if (!strict) {
    const auto at = strict.error().rfind(" at byte ");
    if (strict.error().find("duplicate member '") != 0) {
      if (at == std::string::npos || std::stoull(strict.error().substr(at + 9)) > size + 1) std::abort();
    }
    return 0;
  }
  if (!lenient || *lenient != *strict) std::abort();
  for (const std::string& written : {core::to_json_compact(*strict), core::to_json_pretty(*strict)}) {
    auto back = core::parse_json_strict(written);
    if (!back || *back != *strict) std::abort();
  }
  return 0;
}
