// Times the strict JSON reader on one object with many members, next to nlohmann's own DOM
// parsers (no duplicate check) on the same text, and prints one JSON line per reader.
//
//   json_bench MEMBERS REPEAT      median seconds of REPEAT parses
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace {

std::string object_text(int members) {
  std::string text = "{";
  for (int i = 0; i < members; ++i) {
    if (i) text += ',';
    text += "\"member-" + std::to_string(i) + "\":{\"n\":" + std::to_string(i) + ",\"s\":\"value\"}";
  }
  return text + "}";
}

double median_seconds(int repeat, const std::function<bool()>& parse) {
  std::vector<double> times;
  for (int i = 0; i < repeat; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!parse()) {
      std::fprintf(stderr, "parse failed\n");
      std::exit(1);
    }
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: json_bench MEMBERS REPEAT\n");
    return 2;
  }
  const int members = std::stoi(argv[1]);
  const int repeat = std::stoi(argv[2]);
  const std::string text = object_text(members);
  // nlohmann's parser into the ordered document searches its members linearly: timed once only.
  const struct {
    const char* name;
    int repeat;
    std::function<bool()> parse;
  } readers[] = {
      {"core::parse_json_strict", repeat, [&] { return core::parse_json_strict(text).ok(); }},
      {"core::parse_json", repeat, [&] { return core::parse_json(text).ok(); }},
      {"nlohmann::json::parse", repeat, [&] { return !nlohmann::json::parse(text).is_discarded(); }},
      {"nlohmann::ordered_json::parse", 1, [&] { return !nlohmann::ordered_json::parse(text).is_discarded(); }},
  };
  for (const auto& reader : readers) {
    std::printf("{\"reader\":\"%s\",\"members\":%d,\"bytes\":%zu,\"seconds\":%.6f}\n", reader.name, members,
                text.size(), median_seconds(reader.repeat, reader.parse));
  }
  return 0;
}
