#include "http/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "core/text.hpp"
#include "core/url/url.hpp"
#include "http/batch.hpp"
#include "http/handle_pool.hpp"
#include "http/redirect.hpp"
#include "http/transfer.hpp"
#include "http/trust_store.hpp"

namespace http {
namespace {

constexpr std::size_t kMaxIdleHandles = 32;

// The result of the one initialisation is kept in a static, so a failure is not retried: later
// calls get the same error text. call_once also makes concurrent first callers wait until the code
// is stored.
core::Status global_init() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK) return core::fail(std::string(curl_easy_strerror(code)));
  return {};
}

// The client's default headers, then the request's: a request header replaces a default one of the
// same name.
std::vector<std::string> header_lines(const Headers& defaults, const Headers& overrides) {
  // With a default "Accept: a" and a request header "accept: b", only "accept: b" is sent. Names
  // repeated within the request's own headers are all kept, in order.
  std::vector<std::string> lines;
  auto overridden = [&](const std::string& name) {
    for (const auto& [other, value] : overrides) {
      if (core::iequals_ascii(other, name)) return true;
    }
    return false;
  };
  for (const auto& [name, value] : defaults) {
    if (!overridden(name)) lines.push_back(name + ": " + value);
  }
  for (const auto& [name, value] : overrides) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  return lines;
}

}  // namespace

struct Client::Impl {
  ClientOptions options;
  // Batches get a share without TLS sessions: libcurl before 8.10 hands one OpenSSL session object
  // to handshakes on several threads at once, which OpenSSL does not allow (it corrupted the heap
  // with eight batch connections at once); single requests, seldom made side by side, keep resuming
  // each other's sessions. Each share has a pool of its own: a handle moved from one share to the
  // other loses the session cache it had (libcurl overwrites it without freeing it). The shares
  // outlive every handle in the pools.
  std::unique_ptr<detail::CurlShare> share;
  std::unique_ptr<detail::CurlShare> batch_share;
  mutable detail::TrustStore trust;
  detail::HandlePool pool{kMaxIdleHandles};
  detail::HandlePool batch_pool{kMaxIdleHandles};

  core::Result<detail::TransferPlan, Error> plan_for(const Request& request, bool in_batch = false) const {
    auto url = detail::outgoing_url(request.url);
    if (!url) return core::fail(std::move(url).error());
    detail::TransferPlan plan;
    plan.share = in_batch ? batch_share->get() : share->get();
    plan.url = std::move(url).value();
    plan.method = request.method.empty() ? "GET" : request.method;
    plan.body = request.body ? &*request.body : nullptr;
    plan.header_lines = header_lines(options.default_headers, request.headers);
    plan.user_agent = options.user_agent;
    plan.connect_timeout = request.connect_timeout.value_or(options.connect_timeout);
    plan.stall_timeout = request.stall_timeout.value_or(Millis{0});
    plan.receive_buffer = std::min(request.receive_buffer_bytes.value_or(0), kReceiveBufferMax);
    plan.https_only_redirects = detail::is_https_url(plan.url);
    if (plan.https_only_redirects) plan.trust = trust.get();
    plan.hold_redirects = request.redirects != Redirects::None;
    plan.cancel = request.cancel ? &*request.cancel : nullptr;
    return plan;
  }
};

core::Result<std::shared_ptr<Client>, std::string> Client::create(ClientOptions options) {
  if (auto status = global_init(); !status) return core::fail(status.error());
  auto share = detail::CurlShare::create(detail::CurlShare::Sessions::Shared);
  if (!share) return core::fail(share.error());
  auto batch_share = detail::CurlShare::create(detail::CurlShare::Sessions::PerHandle);
  if (!batch_share) return core::fail(batch_share.error());
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->share = std::move(*share);
  impl->batch_share = std::move(*batch_share);
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

core::Result<ResponseHead, Error> Client::stream_blocking(const Request& request, const HeadSink& on_head,
                                                          const ChunkSink& on_chunk) {
  if (request.redirects == Redirects::FollowIf && !request.allow_redirect) {
    return core::fail(Error{ErrorKind::InvalidRequest, "a redirect check is required to follow redirects selectively"});
  }
  auto planned = impl_->plan_for(request);
  if (!planned) return core::fail(std::move(planned).error());
  detail::TransferPlan plan = std::move(planned).value();
  auto handle = impl_->pool.take();
  if (!handle) return core::fail(Error{ErrorKind::InvalidRequest, curl_easy_strerror(CURLE_FAILED_INIT)});

  // The total timeout bounds the whole exchange, every hop of a selectively followed chain included.
  const Millis total = request.total_timeout.value_or(impl_->options.total_timeout);
  const auto deadline = runtime::Clock::now() + total;
  for (int hop = 0;; ++hop) {
    if (total.count() > 0) {
      const auto left = std::chrono::duration_cast<Millis>(deadline - runtime::Clock::now());
      plan.total_timeout = std::max(left, Millis{1});  // libcurl then reports the timeout in its own words
    }
    auto outcome = detail::run_transfer(*handle, plan, on_head, on_chunk);
    if (!outcome) return core::fail(std::move(outcome).error());
    if (!outcome->redirect_url) return std::move(outcome->head);
    if (auto followed = detail::follow_redirect(plan, request, hop, outcome->head.status, *outcome->redirect_url);
        !followed) {
      return core::fail(std::move(followed).error());
    }
  }
}

core::Result<void, Error> Client::stream_each_blocking(std::size_t parallel, const NextRequest& next,
                                                       const RequestDone& done,
                                                       const runtime::CancellationToken* cancel) {
  auto plan_for = [this](const Request& request) -> core::Result<detail::TransferPlan, Error> {
    auto plan = impl_->plan_for(request, true);
    if (plan) plan->total_timeout = request.total_timeout.value_or(impl_->options.total_timeout);
    return plan;
  };
  return detail::run_batch(impl_->batch_pool, parallel, plan_for, next, done, cancel);
}

std::string insecure_redirect_text(const std::string& next_url) {
  return "redirect from https to a non-https URL refused: " + next_url;
}

std::string body_too_large_text(std::uint64_t limit) {
  return "response body is larger than the limit of " + std::to_string(limit) + " bytes";
}

core::Result<Response, Error> Client::send_blocking(const Request& request) {
  Response response;
  const std::uint64_t limit = request.max_body_bytes;
  bool too_large = false;
  auto on_head = [limit, &too_large](const ResponseHead& head) -> core::Result<void, std::string> {
    too_large = head.content_length && *head.content_length > limit;
    if (too_large) return core::fail(body_too_large_text(limit));
    return {};
  };
  auto on_chunk = [&response, limit, &too_large](std::string_view chunk) -> core::Result<void, std::string> {
    too_large = chunk.size() > limit - response.body.size();
    if (too_large) return core::fail(body_too_large_text(limit));
    response.body.append(chunk);
    return {};
  };
  auto head = stream_blocking(request, on_head, on_chunk);
  if (!head) {
    Error error = std::move(head).error();
    if (too_large && error.kind == ErrorKind::Aborted) error.kind = ErrorKind::BodyTooLarge;
    return core::fail(std::move(error));
  }
  response.head = std::move(*head);
  return response;
}

// The work owns the request but holds only a plain pointer to the client, so the caller must keep
// the client alive until the task has finished.
runtime::Task<core::Result<Response, Error>> Client::send(runtime::Runtime& rt, Request request) {
  // Named, then moved: g++ 12 destroys a lambda temporary passed to a coroutine inside co_await twice.
  auto work = [this, request = std::move(request)] { return send_blocking(request); };
  co_return co_await runtime::spawn_blocking(rt, std::move(work));
}

runtime::Task<core::Result<ResponseHead, Error>> Client::stream(runtime::Runtime& rt, Request request, HeadSink on_head,
                                                                ChunkSink on_chunk) {
  // The sinks move into the work along with the request, since they are called on the pool thread.
  // As in send, the client itself is not kept alive.
  auto work = [this, request = std::move(request), on_head = std::move(on_head), on_chunk = std::move(on_chunk)] {
    return stream_blocking(request, on_head, on_chunk);
  };
  co_return co_await runtime::spawn_blocking(rt, std::move(work));
}

}  // namespace http
