/*
 * Checks a URL or folder, then starts xdg-open with it as the single argument, without a shell.
 * Success means only that the process started; its exit code is not reported.
 */
#include "platform/opener.hpp"

#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/url/url.hpp"

namespace platform {
namespace {

core::Status run_opener(const std::string& target) {
  auto program = core::find_on_path("xdg-open");
  if (!program) return core::fail(std::string("xdg-open was not found on PATH"));
  core::SpawnOptions options;
  options.program = *program;
  options.args = {target};
  auto child = core::spawn_process(options);
  if (!child) return core::fail("cannot run xdg-open: " + child.error());
  core::reap_in_background(child->pid());
  return {};
}

}  // namespace

std::string url_refusal(std::string_view url) {
  return "refusing to open " + std::string(url) + ": only http, https and mailto URLs";
}

core::Status open_url(std::string_view url) {
  auto parsed = core::url::parse(url);
  if (!parsed) return core::fail(url_refusal(url));
  // A web URL without a host is refused, while mailto, which has none, passes the next test by
  // scheme alone.
  const bool web = (parsed->scheme == "http" || parsed->scheme == "https") && parsed->host && !parsed->host->empty();
  if (!web && parsed->scheme != "mailto") return core::fail(url_refusal(url));
  return run_opener(parsed->href());
}

core::Status open_path(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(folder, ec).lexically_normal();
  // The root "/" has no relative part and stays as it is.
  if (absolute.has_relative_path() && !absolute.has_filename()) absolute = absolute.parent_path();  // "a/b/" → "a/b"
  // On failure absolute() yields an empty path, which the steps above leave empty, so checking the
  // error here is early enough.
  if (ec) return core::fail("cannot open " + folder.string() + ": " + core::describe(ec));
  if (!core::is_dir(absolute)) return core::fail("refusing to open " + absolute.string() + ": it is not a folder");
  return run_opener(absolute.string());
}

}  // namespace platform
