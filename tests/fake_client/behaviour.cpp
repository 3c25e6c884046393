/*
 * Turns a behaviour text into a list of steps. behaviour_text fetches the text, and
 * parse_behaviour cuts it at commas and looks each item up in a table that gives its step kind and
 * whether it needs a number. The first item that fails ends the parse and comes back as a string,
 * so a caller gets either a complete Behaviour or the offending item, never a partial list.
 */
#include "behaviour.hpp"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "text.hpp"

namespace fake_client {
namespace {

// The number must fill the whole text: "12ms" stops at "m", so ptr is not end and the answer is
// nullopt. A minus sign passes here; parse_behaviour rejects negatives.
std::optional<long> parse_number(std::string_view text) {
  long value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || ptr != end || text.empty()) return std::nullopt;
  return value;
}

struct Directive {
  std::string_view name;
  Step::Kind kind;
  bool needs_number;
};

constexpr Directive kDirectives[] = {
    {"sleep", Step::Kind::Sleep, true},
    {"lines", Step::Kind::Lines, true},
    {"crash-report", Step::Kind::CrashReport, false},
    {"pending-crash", Step::Kind::PendingCrash, false},
    {"exit", Step::Kind::Exit, true},
    {"signal", Step::Kind::Signal, true},
};

}  // namespace

std::variant<Behaviour, std::string> parse_behaviour(std::string_view text) {
  Behaviour behaviour;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view item = trim(text.substr(0, comma));
    // Without a comma the rest becomes empty, which ends the loop after this item.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    if (item == "no-stdin") {
      behaviour.read_stdin = false;
      continue;
    }
    // "exit:3" gives name "exit" and arg "3". Without a colon the name is the whole item and arg
    // stays empty, which a directive that needs a number rejects.
    const auto colon = item.find(':');
    const std::string_view name = item.substr(0, colon);
    const std::string_view arg =
        colon == std::string_view::npos ? std::string_view{} : trim(item.substr(colon + 1));
    const Directive* directive = nullptr;
    for (const auto& candidate : kDirectives) {
      if (candidate.name == name) directive = &candidate;
    }
    if (directive == nullptr) return std::string(item);
    Step step{directive->kind};
    if (directive->needs_number) {
      const auto number = parse_number(arg);
      if (!number || *number < 0) return std::string(item);
      step.number = *number;
    } else {
      step.text = arg.empty() ? "panic" : std::string(arg);
    }
    behaviour.steps.push_back(std::move(step));
  }
  return behaviour;
}

std::string behaviour_text(const std::optional<std::string>& user_dir) {
  if (const char* env = std::getenv("TALVEX_FAKE_CLIENT_MODE"); env != nullptr && *env != '\0') {
    return env;
  }
  if (!user_dir) return {};
  std::ifstream file(std::filesystem::path(*user_dir) / "fake-client-mode");
  if (!file) return {};
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

}  // namespace fake_client
