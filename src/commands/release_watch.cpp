#include "commands/release_watch.hpp"

#include "commands/install_dir.hpp"
#include "commands/patch_commands.hpp"
#include "core/platform_profile.hpp"
#include "core/text.hpp"
#include "patcher/patcher.hpp"

namespace commands {
namespace {

constexpr std::uint64_t kMaxManifestBytes = 4u << 20;

struct CheckArgs {
  std::string url;
  std::filesystem::path install_dir;
  // The notification's title with "{version}", given only while the window is out of sight.
  std::optional<std::string> notice;
};

runtime::Task<CommandResult> check_release_notice(AppContext& app, ReleaseWatch& watch, CheckArgs args) {
  const std::optional<ReleaseWatch::Known> before = watch.known(args.url);
  http::Request request;
  request.url = args.url;
  request.redirects = http::Redirects::Follow;
  request.max_body_bytes = kMaxManifestBytes;
  if (before && !before->etag.empty()) request.headers.emplace_back("If-None-Match", before->etag);
  if (before && !before->last_modified.empty()) request.headers.emplace_back("If-Modified-Since", before->last_modified);
  auto response = co_await app.http->send(app.runtime, std::move(request));
  if (!response) co_return core::fail("network_error: " + response.error().message);

  ReleaseWatch::Known now;
  const bool not_modified = response->head.status == 304 && before.has_value();
  if (not_modified) {
    now = *before;
  } else {
    if (!response->head.success()) co_return core::fail("network_error: HTTP status " + response->head.status_line());
    auto manifest = patcher::parse_remote_manifest(response->body);
    if (!manifest) co_return core::fail("network_error: failed to decode response body: " + manifest.error());
    const std::string platform_key(core::platform_key());
    auto release = manifest->releases.find(platform_key);
    if (release == manifest->releases.end()) {
      co_return core::fail(patcher::PatcherError::platform_not_found(platform_key).command_error());
    }
    now.etag = response->head.header("ETag").value_or("");
    now.last_modified = response->head.header("Last-Modified").value_or("");
    now.version = manifest->game_version;
    now.sha256 = release->second.sha256;
    now.download_bytes = release->second.size_bytes;
    watch.remember(args.url, now);
  }

  const auto installed = co_await patcher::read_release_marker_async(app.runtime, args.install_dir);
  const bool update_available = !installed || !core::iequals_ascii(core::trim(*installed), now.sha256);
  bool notified = false;
  if (update_available && args.notice && app.notify && watch.first_notice(now.version)) {
    std::string title = *args.notice;
    if (auto at = title.find("{version}"); at != std::string::npos) title.replace(at, 9, now.version);
    notified = app.notify(title, "").ok();
  }
  Json answer = Json::object();
  answer["version"] = now.version;
  answer["downloadBytes"] = now.download_bytes;
  answer["updateAvailable"] = update_available;
  answer["notModified"] = not_modified;
  answer["notified"] = notified;
  answer["nextCheckMs"] = static_cast<std::uint64_t>(watch.next_delay().count());
  co_return answer;
}

}  // namespace

std::optional<ReleaseWatch::Known> ReleaseWatch::known(const std::string& url) const {
  std::lock_guard lock(mutex_);
  auto it = known_.find(url);
  if (it == known_.end()) return std::nullopt;
  return it->second;
}

void ReleaseWatch::remember(const std::string& url, Known known) {
  std::lock_guard lock(mutex_);
  known_[url] = std::move(known);
}

bool ReleaseWatch::first_notice(const std::string& version) {
  std::lock_guard lock(mutex_);
  return noticed_.insert(version).second;
}

std::chrono::milliseconds ReleaseWatch::next_delay() {
  std::lock_guard lock(mutex_);
  std::uniform_real_distribution<double> factor(1.0 - kReleaseCheckJitter, 1.0 + kReleaseCheckJitter);
  return std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(interval_.count()) * factor(random_)));
}

void register_release_watch_commands(Dispatcher& dispatcher, AppContext& app) {
  if (!app.release_watch) app.release_watch = std::make_shared<ReleaseWatch>();
  // {"version", "downloadBytes", "updateAvailable", "notModified", "notified", "nextCheckMs"}
  dispatcher.add_async("check_release_notice",
                       {{"manifestUrl", ArgType::String}, {"installDir", ArgType::String}, {"notice", ArgType::String}},
                       [&app, watch = app.release_watch](Args args) {
                         CheckArgs check{resolve_manifest_url(args.string("manifestUrl")),
                                         resolve_install_dir(core::optional_view(args.string("installDir")), std::nullopt),
                                         args.string("notice")};
                         if (check.notice && core::is_blank(*check.notice)) check.notice.reset();
                         return check_release_notice(app, *watch, std::move(check));
                       });
}

}  // namespace commands
