// `talvex-devhost parse-url INPUT [BASE]`: shows how the URL parser reads a text.
#pragma once

namespace devhost {

// argv[0] is the first argument after "parse-url". Prints one JSON object with the URL API's
// attribute names (exit 0), `error "TEXT"` when parsing fails (exit 1), or usage (exit 2).
int run_parse_url(int argc, char** argv);

}  // namespace devhost
