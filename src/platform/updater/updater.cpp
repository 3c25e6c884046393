#include "platform/updater/updater.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "core/crypto.hpp"
#include "core/fs.hpp"
#include "platform/updater/install.hpp"
#include "platform/updater/minisign.hpp"

namespace platform::updater {
namespace {

std::string http_error_text(const http::Error& error) { return error.message; }

// The key and the signatures travel as base64 of minisign's file texts.
template <class T>
core::Result<T, std::string> decode_file(const std::string& base64, core::Result<T, std::string> (*parse)(std::string_view),
                                         const std::string& what) {
  // There are two layers of base64: this one yields the minisign text, whose own base64 lines are
  // decoded by parse.
  auto file = core::base64_decode(base64);
  if (!file) return core::fail("invalid " + what + ": " + file.error());
  auto parsed = parse(*file);
  if (!parsed) return core::fail("invalid " + what + ": " + parsed.error());
  return parsed;
}

// The largest feed document accepted, and how long the check may take in all.
constexpr std::uint64_t kMaxFeedBytes = 1 << 20;
constexpr http::Millis kCheckTimeout{30000};

std::string size_text(std::uint64_t bytes) {
  // Whole multiples of 1048576 print as MiB: 52428800 gives "50 MiB", 1500000 gives "1500000
  // bytes".
  if (bytes != 0 && bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// The signature must name the offered version and one of this build's targets.
core::Status check_binding(const Signature& signature, const FeedEntry& entry, const std::vector<std::string>& targets) {
  // The signature covers the file and its trusted comment, not the feed. Without this comparison a
  // feed could present a validly signed older file as a new version, or offer one built for
  // another processor.
  const std::string_view comment = signature.trusted_comment;
  const auto version_text = trusted_comment_field(comment, "version");
  if (!version_text) return core::fail(std::string("the signed file names no version"));
  const auto version = parse_version(*version_text);
  // Compares the texts rather than calling compare, so build metadata must match as well: 1.2.3+a
  // and 1.2.3+b differ here. A leading v makes no difference.
  if (!version || version->text() != entry.version.text()) {
    return core::fail("the signed file is version " + std::string(*version_text) + ", the feed offers " +
                      entry.version.text());
  }
  const auto target = trusted_comment_field(comment, "target");
  if (!target) return core::fail(std::string("the signed file names no target"));
  if (std::find(targets.begin(), targets.end(), *target) == targets.end()) {
    return core::fail("the signed file is for " + std::string(*target) + ", not for " + targets.back());
  }
  return {};
}

std::string seconds_text(std::chrono::milliseconds duration) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count()) + " s";
}

// Folders whose files belong to the system's package manager.
constexpr std::array<std::string_view, 5> kPackageManagerPrefixes = {"/usr/", "/bin/", "/sbin/", "/lib/", "/lib64/"};

}  // namespace

bool owned_by_package_manager(const std::filesystem::path& installed, const std::filesystem::path& package_lists) {
  const std::string path = installed.lexically_normal().string();
  if (!path.starts_with("/usr/local/") &&
      std::any_of(kPackageManagerPrefixes.begin(), kPackageManagerPrefixes.end(),
                  [&](std::string_view prefix) { return path.starts_with(prefix); })) {
    return true;
  }
  // What `dpkg -S` looks at: every installed package's list of its files, one path a line.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(package_lists, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".list") continue;
    auto listed = core::read_file(it->path(), kMaxPackageListBytes);
    if (!listed) continue;
    for (std::string_view rest = *listed; !rest.empty();) {
      const std::size_t newline = rest.find('\n');
      if (rest.substr(0, newline) == path) return true;
      rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
    }
  }
  return false;
}

bool installed_is_replaceable(const std::filesystem::path& installed) {
  // Root may write anywhere, so writability says nothing about whose file it is: an executable
  // the package manager put in place is its to replace, never ours.
  if (::geteuid() == 0 && owned_by_package_manager(installed)) return false;
  // Replacing means creating a file in the folder and renaming it over the executable; the
  // executable's own bits tell whether this user owns the installation at all.
  return ::faccessat(AT_FDCWD, installed.parent_path().c_str(), W_OK, AT_EACCESS) == 0 &&
         ::faccessat(AT_FDCWD, installed.c_str(), W_OK, AT_EACCESS) == 0;
}

core::Result<std::unique_ptr<Updater>, std::string> Updater::create(UpdaterConfig config, runtime::Runtime& runtime) {
  auto current = parse_version(config.current_version);
  if (!current) return core::fail("launcher version is not a semantic version: " + config.current_version);
  http::ClientOptions options;
  options.user_agent = config.user_agent;
  options.connect_timeout = http::Millis(30000);
  options.total_timeout = http::Millis(0);  // no timeout of its own: downloads may be large
  auto client = http::Client::create(options);
  if (!client) return core::fail("cannot create the updater's HTTP client: " + client.error());
  if (!config.can_replace) config.can_replace = installed_is_replaceable;
  // Must come before config is moved away in the next statement.
  sweep_stale_staged_files(config.installed);
  return std::unique_ptr<Updater>(new Updater(std::move(config), std::move(*current), runtime, std::move(*client)));
}

Updater::Updater(UpdaterConfig config, Version current, runtime::Runtime& runtime, std::shared_ptr<http::Client> client)
    : config_(std::move(config)), current_(std::move(current)), runtime_(runtime), client_(std::move(client)) {}

runtime::Task<core::Result<core::Json, std::string>> Updater::check() {
  const auto targets = target_names(this_os(), this_arch(), config_.bundle_type);
  http::Request request;
  request.url = expand_endpoint(config_.endpoint, {config_.current_version, std::string(this_os()),
                                                   std::string(this_arch()), config_.bundle_type});
  request.headers = {{"Accept", "application/json"}};
  request.redirects = http::Redirects::Follow;
  request.total_timeout = kCheckTimeout;
  request.max_body_bytes = kMaxFeedBytes;
  auto response = co_await client_->send(runtime_, std::move(request));
  if (!response) co_return core::fail("update check failed: " + http_error_text(response.error()));
  if (response->head.status == 204) co_return core::Json(nullptr);
  if (!response->head.success()) {
    co_return core::fail("update check failed: the feed answered " + response->head.status_line());
  }
  auto feed = core::parse_json(response->body);
  if (!feed) co_return core::fail("update feed is not valid JSON: " + feed.error());
  auto entry = parse_feed(*feed, targets);
  if (!entry) co_return core::fail(entry.error());

  core::Json record = core::Json::object();
  {
    std::lock_guard lock(mutex_);
    // A feed that goes back behind what it offered before is rolled back, or not the real one.
    if (highest_seen_ && compare(entry->version, *highest_seen_) < 0) {
      co_return core::fail("update feed refused: it offers " + entry->version.text() + " after offering " +
                           highest_seen_->text());
    }
    highest_seen_ = entry->version;
    if (compare(entry->version, current_) <= 0) co_return core::Json(nullptr);
    const auto handle = next_handle_++;
    record["handle"] = handle;
    record["currentVersion"] = config_.current_version;
    record["version"] = entry->version.text();
    if (entry->pub_date) record["date"] = *entry->pub_date;
    if (entry->notes) record["body"] = *entry->notes;
    record["rawJson"] = entry->raw;
    record["packageManaged"] = !config_.can_replace(config_.installed);
    offers_.emplace(handle, std::move(*entry));
  }
  co_return record;
}

core::Result<FeedEntry, std::string> Updater::take_offer(const core::Json& handle) {
  std::lock_guard lock(mutex_);
  // Null picks the last entry; handles count up, so in a map ordered by key that is the newest
  // offer. The entry is copied and stays stored, so the same handle works again after a failed
  // install.
  if (handle.is_null()) {
    if (offers_.empty()) return core::fail(std::string("no update has been offered"));
    return offers_.rbegin()->second;
  }
  if (!handle.is_number_unsigned()) return core::fail(std::string("unknown update handle"));
  auto it = offers_.find(handle.get<std::uint64_t>());
  if (it == offers_.end()) return core::fail(std::string("unknown update handle"));
  return it->second;
}

runtime::Task<core::Status> Updater::download_and_install(core::Json handle, ProgressSink progress) {
  auto entry = take_offer(handle);
  if (!entry) co_return core::fail(entry.error());
  // exchange tests and sets in one step: of two calls at once, one reads false and goes on, the
  // other reads true and fails.
  if (installing_.exchange(true)) co_return core::fail(std::string("an update is already being installed"));
  // Named, then moved: g++ 12 destroys a lambda temporary passed to a coroutine inside co_await twice.
  auto work = [this, entry = std::move(*entry), progress = std::move(progress)] { return install_blocking(entry, progress); };
  // The worker uses this, so the Updater must outlive the task.
  auto status = co_await runtime::spawn_blocking(runtime_, std::move(work));
  installing_.store(false);
  co_return status;
}

core::Status Updater::install_blocking(const FeedEntry& entry, const ProgressSink& progress) {
  if (!config_.can_replace(config_.installed)) {
    return core::fail("the launcher at " + config_.installed.string() +
                      " is not this user's to replace: its update comes through the system's package manager");
  }
  auto key = decode_file(config_.public_key, parse_public_key, "update public key");
  if (!key) return core::fail(key.error());
  auto signature = decode_file(entry.signature, parse_signature, "update signature");
  if (!signature) return core::fail(signature.error());
  // Everything the signature says about the file is checked before a byte of it is fetched.
  if (auto comment = verify_trusted_comment(*key, *signature); !comment) {
    return core::fail("update signature rejected: " + comment.error());
  }
  const auto targets = target_names(this_os(), this_arch(), config_.bundle_type);
  if (auto bound = check_binding(*signature, entry, targets); !bound) {
    return core::fail("update signature rejected: " + bound.error());
  }
  auto staged = StagedFile::create(config_.installed);
  if (!staged) return core::fail(staged.error());

  const std::uint64_t limit = config_.max_download_bytes;
  const std::string too_large = "the download is larger than " + size_text(limit);
  Verifier verifier(*key, std::move(*signature), limit);
  std::uint64_t received = 0;
  http::Request request;
  request.url = entry.url;
  request.redirects = http::Redirects::Follow;
  request.stall_timeout = config_.stall_timeout;
  request.total_timeout = config_.download_timeout;
  auto head = client_->stream_blocking(
      request,
      [&](const http::ResponseHead& head) -> core::Result<void, std::string> {
        if (!head.success()) return core::fail("the download answered " + head.status_line());
        if (head.content_length && *head.content_length > limit) return core::fail(too_large);
        progress({{"event", "Started"},
                  {"contentLength", head.content_length ? core::Json(*head.content_length) : core::Json(nullptr)}});
        return {};
      },
      [&](std::string_view chunk) -> core::Result<void, std::string> {
        received += chunk.size();
        if (received > limit) return core::fail(too_large);
        if (auto written = (*staged)->write(chunk); !written) return core::fail(written.error());
        if (auto taken = verifier.update(chunk); !taken) return core::fail(taken.error());
        progress({{"event", "Progress"}, {"chunkLength", chunk.size()}});
        return {};
      });
  if (!head) {
    switch (head.error().kind) {
      case http::ErrorKind::Stalled:
        return core::fail("update download failed: nothing received for " + seconds_text(config_.stall_timeout));
      case http::ErrorKind::Timeout:
        return core::fail("update download failed: not finished within " + seconds_text(config_.download_timeout));
      default:
        return core::fail("update download failed: " + http_error_text(head.error()));
    }
  }
  progress({{"event", "Finished"}});

  if (auto closed = (*staged)->close(); !closed) return closed;
  if (auto verified = verifier.finish(); !verified) return core::fail("update signature rejected: " + verified.error());
  return (*staged)->install();
}

}  // namespace platform::updater
