/*
 * Parses a URL, optionally against a base, and prints its parts as one JSON object on stdout. A
 * parse failure prints a quoted error line there instead, while usage goes to stderr.
 */
#include "parse_url_command.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "core/url/url.hpp"

namespace devhost {
namespace {

// Dumping the text as JSON adds the quotes and escapes line breaks, keeping the record on one
// line.
void print_error(std::string_view text) {
  std::printf("error %s\n", nlohmann::json(std::string(text)).dump().c_str());
}

}  // namespace

int run_parse_url(int argc, char** argv) {
  if (argc < 1 || argc > 2) {
    std::fprintf(stderr, "usage: talvex-devhost parse-url INPUT [BASE]\n");
    return 2;
  }
  auto url = [&]() -> core::Result<core::url::Url, core::url::ParseError> {
    if (argc == 1) return core::url::parse(argv[0]);
    auto base = core::url::parse(argv[1]);
    // A bad base ends here with its own error, before INPUT is parsed.
    if (!base) return base;
    return core::url::parse(argv[0], *base);
  }();
  if (!url) {
    print_error(core::url::describe(url.error()));
    return 1;
  }
  const auto view = core::url::api_view(*url);
  // ordered_json keeps the keys in this order; plain json would sort them.
  const nlohmann::ordered_json out = {
      {"href", view.href},         {"protocol", view.protocol}, {"username", view.username},
      {"password", view.password}, {"host", view.host},         {"hostname", view.hostname},
      {"port", view.port},         {"pathname", view.pathname}, {"search", view.search},
      {"hash", view.hash},
  };
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

}  // namespace devhost
