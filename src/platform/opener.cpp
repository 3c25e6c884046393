#include "platform/opener.hpp"

#include "core/fs.hpp"
#include "core/platform_profile.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/url/url.hpp"

namespace platform {
namespace {

std::string describe_exit(std::string_view program, const core::ExitStatus& status) {
  if (status.signal) return std::string(program) + " ended with signal " + std::to_string(*status.signal);
  return std::string(program) + " exited with status " + std::to_string(status.code.value_or(-1));
}

core::Status run_opener(const std::string& target, OpenerFailure on_failure = {}) {
  const std::string name(core::opener_program());
  auto program = core::find_on_path(name);
  if (!program) return core::fail(name + " was not found on PATH");
  core::SpawnOptions options;
  options.program = *program;
  options.args = {target};
  auto child = core::spawn_process(options);
  if (!child) return core::fail("cannot run " + name + ": " + child.error());
  std::function<void(const core::ExitStatus&)> on_exit;
  if (on_failure) {
    on_exit = [name, on_failure = std::move(on_failure)](const core::ExitStatus& status) {
      if (status.code != 0) on_failure(describe_exit(name, status));
    };
  }
  core::reap_in_background(child->pid(), std::move(on_exit));
  return {};
}

// A mail client may act on other fields (attach= hands it a local file to send): only these pass.
bool mailto_fields_allowed(const core::url::Url& url) {
  if (!url.query) return true;
  for (const auto& [name, value] : core::url::form_parse(*url.query)) {
    const std::string key = core::ascii_lower(name);
    if (key != "subject" && key != "body" && key != "cc" && key != "bcc") return false;
  }
  return true;
}

}  // namespace

std::string mailto_refusal(std::string_view url) {
  return "refusing to open " + std::string(url) + ": a mailto URL may carry only subject, body, cc and bcc";
}

std::string url_refusal(std::string_view url) {
  return "refusing to open " + std::string(url) + ": only http, https and mailto URLs";
}

core::Status open_url(std::string_view url, OpenerFailure on_failure) {
  auto parsed = core::url::parse(url);
  if (!parsed) return core::fail(url_refusal(url));
  const bool web = (parsed->scheme == "http" || parsed->scheme == "https") && parsed->host && !parsed->host->empty();
  if (!web && parsed->scheme != "mailto") return core::fail(url_refusal(url));
  if (!web && !mailto_fields_allowed(*parsed)) return core::fail(mailto_refusal(url));
  return run_opener(parsed->href(), std::move(on_failure));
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
