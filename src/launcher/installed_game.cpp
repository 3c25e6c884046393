#include "launcher/installed_game.hpp"

#include <unistd.h>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "patcher/patcher.hpp"

namespace launcher {
namespace {

constexpr std::size_t kMaxProbeOutput = 64 * 1024;

// Runs the executable with "--version" and returns its standard output when it exits with
// success within `timeout` (only the last word counts: a bounded tail is kept).
std::optional<std::string> version_probe_output(const fs::path& executable, std::chrono::milliseconds timeout) {
  core::SpawnOptions options;
  options.program = executable;
  options.args = {"--version"};
  auto run = core::run_for_output(options, timeout, kMaxProbeOutput);
  if (!run || run->status.code != 0) return std::nullopt;
  return std::move(run->output);
}

// Returns a view into `text`, which must outlive it. For "Client 1.4.2\n" the result is "1.4.2":
// after that word the newline is skipped, no new word starts, and `last` keeps its value.
std::string_view last_word(std::string_view text) {
  std::string_view last;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size()) {
      const auto c = core::decode_utf8_at(text, pos);
      if (!core::is_unicode_white_space(c.code_point)) break;
      pos += c.length;
    }
    const std::size_t start = pos;
    while (pos < text.size()) {
      const auto c = core::decode_utf8_at(text, pos);
      if (core::is_unicode_white_space(c.code_point)) break;
      pos += c.length;
    }
    if (pos > start) last = text.substr(start, pos - start);
  }
  return last;
}

}  // namespace

std::optional<std::string> sanitize_version(std::string_view text) {
  std::string_view v = core::trim(text);
  while (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  // Covers a gap after the prefix: "v 1.2" becomes " 1.2" and then "1.2". A lone "v" ends up empty
  // and gives no version.
  v = core::trim(v);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> parse_version_json(std::string_view text) {
  auto doc = core::parse_json(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("game_version");
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  return sanitize_version(it->get_ref<const std::string&>());
}

std::optional<std::string> get_game_version(const fs::path& install_dir) {
  // A file that is missing, not UTF-8 or without a usable version is not an error; control falls
  // through to the probe.
  if (auto text = core::read_file(install_dir / "version.json"); text && core::is_valid_utf8(*text)) {
    if (auto version = parse_version_json(*text)) return version;
  }
  const fs::path executable = patcher::client_binary_path(install_dir);
  if (!core::metadata(executable)) return std::nullopt;
  auto output = version_probe_output(executable, kVersionProbeTimeout);
  if (!output) return std::nullopt;
  // Needs a name of its own, since `word` below points into it.
  const std::string text = core::utf8_lossy(*output);
  const std::string_view word = last_word(text);
  if (word.empty()) return std::nullopt;
  return sanitize_version(word);
}

bool is_game_installed(const fs::path& install_dir) {
  if (!core::path_exists(patcher::client_binary_path(install_dir))) return false;
  const fs::path assets = install_dir / "assets";
  return core::path_exists(assets / "appearances.dat") && core::path_exists(assets / "catalog-content.json");
}

}  // namespace launcher
