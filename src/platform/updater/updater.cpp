#include "platform/updater/updater.hpp"

#include "core/crypto.hpp"
#include "platform/updater/install.hpp"
#include "platform/updater/minisign.hpp"

namespace platform::updater {
namespace {

std::string http_error_text(const http::Error& error) { return error.message; }

// The key and the signatures travel as base64 of minisign's file texts.
template <class T>
core::Result<T, std::string> decode_file(const std::string& base64, core::Result<T, std::string> (*parse)(std::string_view),
                                         const std::string& what) {
  auto file = core::base64_decode(base64);
  if (!file) return core::fail("invalid " + what + ": " + file.error());
  auto parsed = parse(*file);
  if (!parsed) return core::fail("invalid " + what + ": " + parsed.error());
  return parsed;
}

}  // namespace

core::Result<std::unique_ptr<Updater>, std::string> Updater::create(UpdaterConfig config, runtime::Runtime& runtime) {
  auto current = parse_version(config.current_version);
  if (!current) return core::fail("launcher version is not a semantic version: " + config.current_version);
  http::ClientOptions options;
  options.user_agent = config.user_agent;
  options.connect_timeout = http::Millis(30000);
  options.total_timeout = http::Millis(0);  // no timeout of its own: downloads may be large
  auto client = http::Client::create(options);
  if (!client) return core::fail("cannot create the updater's HTTP client: " + client.error());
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
  if (compare(entry->version, current_) <= 0) co_return core::Json(nullptr);

  core::Json record = core::Json::object();
  {
    std::lock_guard lock(mutex_);
    const auto handle = next_handle_++;
    record["handle"] = handle;
    record["currentVersion"] = config_.current_version;
    record["version"] = entry->version.text();
    if (entry->pub_date) record["date"] = *entry->pub_date;
    if (entry->notes) record["body"] = *entry->notes;
    record["rawJson"] = entry->raw;
    offers_.emplace(handle, std::move(*entry));
  }
  co_return record;
}

core::Result<FeedEntry, std::string> Updater::take_offer(const core::Json& handle) {
  std::lock_guard lock(mutex_);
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
  if (installing_.exchange(true)) co_return core::fail(std::string("an update is already being installed"));
  // Named, then moved: g++ 12 destroys a lambda temporary passed to a coroutine inside co_await twice.
  auto work = [this, entry = std::move(*entry), progress = std::move(progress)] { return install_blocking(entry, progress); };
  auto status = co_await runtime::spawn_blocking(runtime_, std::move(work));
  installing_.store(false);
  co_return status;
}

core::Status Updater::install_blocking(const FeedEntry& entry, const ProgressSink& progress) {
  auto key = decode_file(config_.public_key, parse_public_key, "update public key");
  if (!key) return core::fail(key.error());
  auto signature = decode_file(entry.signature, parse_signature, "update signature");
  if (!signature) return core::fail(signature.error());
  auto staged = StagedFile::create(config_.installed);
  if (!staged) return core::fail(staged.error());

  Verifier verifier(*key, std::move(*signature));
  http::Request request;
  request.url = entry.url;
  request.redirects = http::Redirects::Follow;
  auto head = client_->stream_blocking(
      request,
      [&](const http::ResponseHead& head) -> core::Result<void, std::string> {
        if (!head.success()) return core::fail("the download answered " + head.status_line());
        progress({{"event", "Started"},
                  {"contentLength", head.content_length ? core::Json(*head.content_length) : core::Json(nullptr)}});
        return {};
      },
      [&](std::string_view chunk) -> core::Result<void, std::string> {
        if (auto written = (*staged)->write(chunk); !written) return core::fail(written.error());
        verifier.update(chunk);
        progress({{"event", "Progress"}, {"chunkLength", chunk.size()}});
        return {};
      });
  if (!head) return core::fail("update download failed: " + http_error_text(head.error()));
  progress({{"event", "Finished"}});

  if (auto closed = (*staged)->close(); !closed) return closed;
  if (auto verified = verifier.finish(); !verified) return core::fail("update signature rejected: " + verified.error());
  return (*staged)->install();
}

}  // namespace platform::updater
