#include "http/transfer.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>

#include "core/text.hpp"
#include "http/head_parser.hpp"
#include "http/redirect.hpp"
#include "http/trust_store.hpp"

namespace http::detail {

struct Exchange::State {
  const TransferPlan& plan;
  const HeadSink& on_head;
  const ChunkSink& on_chunk;
  CURL* easy;
  HeadParser parser;
  ResponseHead head;      // the delivered head of the final response
  bool delivered = false;
  bool holding = false;   // the current response is a redirect left to the caller: its body is dropped
  std::optional<Error> abort;  // why a callback stopped the transfer
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers{nullptr, &curl_slist_free_all};
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::chrono::steady_clock::time_point last_byte = std::chrono::steady_clock::now();  // of head or body

  bool cancelled() const { return plan.cancel != nullptr && plan.cancel->is_cancelled(); }
};

namespace {

using State = Exchange::State;

constexpr long kKeepaliveIdleSeconds = 30;
constexpr long kKeepaliveIntervalSeconds = 10;

// The statuses on which libcurl follows a Location when asked to.
bool is_followed_status(long status) {
  return status == 300 || status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Runs a sink of the caller's. Its refusal, or anything it throws, becomes the transfer's abort
// reason: these run inside libcurl's callbacks, which an exception must never unwind.
template <class Sink>
bool accepted_by(State& s, Sink&& sink) noexcept {
  try {
    if (auto accepted = sink(); !accepted) {
      s.abort = Error{ErrorKind::Aborted, accepted.error()};
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    s.abort = Error{ErrorKind::Aborted, e.what()};
  } catch (...) {
    s.abort = Error{ErrorKind::Aborted, "unknown error in a response handler"};
  }
  return false;
}

bool deliver_head(State& s) noexcept {
  s.delivered = true;
  return accepted_by(s, [&]() -> core::Result<void, std::string> {
    s.head = s.parser.finish();
    char* url = nullptr;
    if (curl_easy_getinfo(s.easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) s.head.effective_url = url;
    if (s.on_head) return s.on_head(s.head);
    return {};
  });
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& s = *static_cast<State*>(user);
  const auto length = size * count;
  s.last_byte = std::chrono::steady_clock::now();
  if (s.delivered) return length;  // trailers after the final body
  bool final_head = false;
  const bool parsed = accepted_by(s, [&]() -> core::Result<void, std::string> {
    const auto line = s.parser.feed(std::string_view(data, length));
    if (line == HeadParser::Line::Status) s.holding = false;
    if (line != HeadParser::Line::End || s.parser.status() < 200) return {};
    // A redirect the caller will follow is not the final response.
    if (s.plan.hold_redirects && is_followed_status(s.parser.status()) && s.parser.finish().header("Location")) {
      s.holding = true;
      return {};
    }
    final_head = true;
    return {};
  });
  if (!parsed) return 0;
  if (!final_head) return length;
  return deliver_head(s) ? length : 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& s = *static_cast<State*>(user);
  const auto length = size * count;
  s.last_byte = std::chrono::steady_clock::now();
  if (s.cancelled()) {
    s.abort = Error{ErrorKind::Cancelled, kCancelledText};
    return CURL_WRITEFUNC_ERROR;
  }
  if (s.holding) return length;
  if (!s.delivered && !deliver_head(s)) return CURL_WRITEFUNC_ERROR;
  if (s.on_chunk && !accepted_by(s, [&] { return s.on_chunk(std::string_view(data, length)); })) {
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto& s = *static_cast<State*>(user);
  if (!s.cancelled()) return 0;
  s.abort = Error{ErrorKind::Cancelled, kCancelledText};
  return 1;
}

class Options {
 public:
  explicit Options(CURL* easy) : easy_(easy) {}
  template <class V>
  Options& set(CURLoption option, V value) {
    if (code_ == CURLE_OK) code_ = curl_easy_setopt(easy_, option, value);
    return *this;
  }
  CURLcode code() const { return code_; }

 private:
  CURL* easy_;
  CURLcode code_ = CURLE_OK;
};

CURLcode configure(CURL* easy, const TransferPlan& plan, State& state) {
  char* error_buffer = state.error_buffer;
  curl_slist* headers = state.headers.get();
  Options o(easy);
  o.set(CURLOPT_SHARE, plan.share)
      .set(CURLOPT_URL, plan.url.c_str())
      .set(CURLOPT_NOSIGNAL, 1L)
      .set(CURLOPT_PROTOCOLS_STR, "http,https")
      .set(CURLOPT_TCP_KEEPALIVE, 1L)
      .set(CURLOPT_TCP_KEEPIDLE, kKeepaliveIdleSeconds)
      .set(CURLOPT_TCP_KEEPINTVL, kKeepaliveIntervalSeconds)
      .set(CURLOPT_ERRORBUFFER, error_buffer)
      .set(CURLOPT_HEADERFUNCTION, &on_header)
      .set(CURLOPT_HEADERDATA, static_cast<void*>(&state))
      .set(CURLOPT_WRITEFUNCTION, &on_body)
      .set(CURLOPT_WRITEDATA, static_cast<void*>(&state))
      .set(CURLOPT_XFERINFOFUNCTION, &on_progress)
      .set(CURLOPT_XFERINFODATA, static_cast<void*>(&state))
      .set(CURLOPT_NOPROGRESS, 0L)
      .set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(plan.connect_timeout.count()))
      .set(CURLOPT_TIMEOUT_MS, static_cast<long>(plan.total_timeout.count()))
      .set(CURLOPT_HTTPHEADER, headers)
      .set(CURLOPT_FOLLOWLOCATION, 0L)
      // Below TLS 1.2 a server is refused in the handshake, which then names the protocol version.
      .set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2))
      .set(CURLOPT_PIPEWAIT, plan.wait_for_multiplexing ? 1L : 0L);
  if (plan.stall_timeout.count() > 0) {
    // Below one byte per second for the whole window: no byte arrived in it.
    const long seconds = std::max(1L, static_cast<long>((plan.stall_timeout.count() + 999) / 1000));
    o.set(CURLOPT_LOW_SPEED_LIMIT, 1L).set(CURLOPT_LOW_SPEED_TIME, seconds);
  }
  if (plan.trust != nullptr && o.code() == CURLE_OK) {
    if (const CURLcode trusted = use_trust_store(easy, plan.trust); trusted != CURLE_OK) return trusted;
  }
  if (plan.receive_buffer > 0 && o.code() == CURLE_OK) {
    // A size hint only: a handle reused from the pool that already holds a receive buffer refuses
    // a new size (CURLE_BAD_FUNCTION_ARGUMENT) and keeps the one it has.
    const CURLcode sized = curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(plan.receive_buffer));
    if (sized != CURLE_OK && sized != CURLE_BAD_FUNCTION_ARGUMENT) return sized;
  }
  if (!plan.user_agent.empty()) o.set(CURLOPT_USERAGENT, plan.user_agent.c_str());
  if (plan.method == "GET") {
    o.set(CURLOPT_HTTPGET, 1L);
  } else if (plan.method == "HEAD") {
    o.set(CURLOPT_NOBODY, 1L);
  } else {
    if (plan.method != "POST") o.set(CURLOPT_CUSTOMREQUEST, plan.method.c_str());
    if (plan.body != nullptr || plan.method == "POST") {
      const char* data = plan.body != nullptr ? plan.body->data() : "";
      const auto size = static_cast<curl_off_t>(plan.body != nullptr ? plan.body->size() : 0);
      o.set(CURLOPT_POSTFIELDSIZE_LARGE, size).set(CURLOPT_POSTFIELDS, data);
    }
  }
  return o.code();
}

// What a transfer that ended well leaves: a redirect left to the caller, or the final head (handed
// to the head sink now if no body byte did it before).
core::Result<TransferOutcome, Error> final_outcome(State& state) {
  TransferOutcome outcome;
  if (state.holding) {
    outcome.head = state.parser.finish();
    auto next = redirect_target(state.plan.url, outcome.head.header("Location").value_or(""));
    if (!next) return core::fail(std::move(next).error());
    outcome.redirect_url = std::move(next).value();
  } else if (state.delivered || deliver_head(state)) {
    outcome.head = state.head;
  }
  return outcome;
}

// The request's header lines as libcurl's list; false when it ran out of memory.
bool build_header_list(State& state) {
  for (const auto& line : state.plan.header_lines) {
    curl_slist* extended = curl_slist_append(state.headers.get(), line.c_str());
    if (extended == nullptr) return false;
    (void)state.headers.release();
    state.headers.reset(extended);
  }
  return true;
}

// A timed-out transfer ended by the stall bound rather than by the connect or the total timeout:
// it was connected, and nothing had arrived for (about) the stall bound.
bool stall_bound_ended(CURL* easy, const State& state) {
  const Millis stall = state.plan.stall_timeout;
  if (stall.count() <= 0) return false;
  curl_off_t connected = 0;
  if (curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected) != CURLE_OK || connected <= 0) return false;
  return std::chrono::steady_clock::now() - state.last_byte >= stall * 9 / 10;
}

}  // namespace

bool is_transient_failure(CURLcode result) {
  switch (result) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:  // TLS faults among them: a certificate does not get better by waiting
      return false;
  }
}

bool is_https_url(std::string_view url) { return core::starts_with_ascii_ci(url, "https:"); }

// Disarmed before the loop's handles go back to the pool, so a late cancellation never touches a
// handle that serves another request.
class WakeOnCancel::Waker {
 public:
  explicit Waker(std::function<void()> wake) : wake_(std::move(wake)) {}
  void wake() {
    std::lock_guard lock(mutex_);
    if (wake_) wake_();
  }
  void disarm() {
    std::lock_guard lock(mutex_);
    wake_ = nullptr;
  }

 private:
  std::mutex mutex_;
  std::function<void()> wake_;
};

WakeOnCancel::WakeOnCancel(std::function<void()> wake, const runtime::CancellationToken* cancel) : cancel_(cancel) {
  if (cancel_ == nullptr) return;
  waker_ = std::make_shared<Waker>(std::move(wake));
  callback_id_ = cancel_->on_cancel([waker = waker_] { waker->wake(); });
}

WakeOnCancel::~WakeOnCancel() {
  if (cancel_ == nullptr) return;
  cancel_->remove_callback(callback_id_);
  waker_->disarm();
}

Exchange::Exchange(CURL* easy, const TransferPlan& plan, const HeadSink& on_head, const ChunkSink& on_chunk)
    : state_(new State{plan, on_head, on_chunk, easy}) {}

Exchange::~Exchange() = default;

bool Exchange::cancelled() const { return state_->cancelled(); }

void Exchange::fail_with(Error error) {
  if (!state_->abort) state_->abort = std::move(error);
}

core::Result<void, Error> Exchange::prepare() {
  State& state = *state_;
  if (state.cancelled()) return core::fail(Error{ErrorKind::Cancelled, kCancelledText});
  if (!build_header_list(state)) return core::fail(Error{ErrorKind::InvalidRequest, curl_easy_strerror(CURLE_OUT_OF_MEMORY)});
  curl_easy_reset(state.easy);
  if (const CURLcode setup = configure(state.easy, state.plan, state); setup != CURLE_OK) {
    curl_easy_reset(state.easy);
    return core::fail(Error{ErrorKind::InvalidRequest, curl_easy_strerror(setup)});
  }
  return {};
}

core::Result<TransferOutcome, Error> Exchange::finish(CURLcode result) {
  State& state = *state_;
  CURL* easy = state.easy;
  core::Result<TransferOutcome, Error> outcome = TransferOutcome{};
  if (result == CURLE_OK && !state.abort) outcome = final_outcome(state);
  const std::string curl_text = state.error_buffer[0] != '\0' ? state.error_buffer : curl_easy_strerror(result);
  const bool stalled = result == CURLE_OPERATION_TIMEDOUT && stall_bound_ended(easy, state);
  curl_easy_reset(easy);  // drops the pointers to this exchange's buffers and state

  if (state.abort) return core::fail(std::move(*state.abort));
  if (result != CURLE_OK) {
    const auto kind = stalled ? ErrorKind::Stalled
                      : result == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout
                                                           : ErrorKind::Transport;
    return core::fail(Error{kind, curl_text, is_transient_failure(result)});
  }
  return outcome;
}

namespace {

// Runs the transfer until libcurl reports it done or the request is cancelled.
CURLcode drive(Handle& handle, Exchange& exchange) {
  CURL* easy = handle.easy();
  CURLM* multi = handle.multi();
  if (auto mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK) {
    exchange.fail_with(Error{ErrorKind::Transport, curl_multi_strerror(mc)});
    return CURLE_FAILED_INIT;
  }
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (auto mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
      exchange.fail_with(Error{ErrorKind::Transport, curl_multi_strerror(mc)});
      result = CURLE_FAILED_INIT;
      break;
    }
    bool done = false;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        result = message->data.result;
        done = true;
      }
    }
    if (done) break;
    if (exchange.cancelled()) {
      exchange.fail_with(Error{ErrorKind::Cancelled, kCancelledText});
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (auto mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
      exchange.fail_with(Error{ErrorKind::Transport, curl_multi_strerror(mc)});
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  curl_multi_remove_handle(multi, easy);
  return result;
}

// drive(), woken at once from the cancelling thread when the request's token fires.
CURLcode drive_until_done(Handle& handle, Exchange& exchange, const TransferPlan& plan) {
  CURLM* multi = handle.multi();
  WakeOnCancel wake([multi] { curl_multi_wakeup(multi); }, plan.cancel);
  return drive(handle, exchange);
}

}  // namespace

core::Result<TransferOutcome, Error> run_transfer(Handle& handle, const TransferPlan& plan, const HeadSink& on_head,
                                                  const ChunkSink& on_chunk) {
  Exchange exchange(handle.easy(), plan, on_head, on_chunk);
  if (auto prepared = exchange.prepare(); !prepared) return core::fail(std::move(prepared).error());
  return exchange.finish(drive_until_done(handle, exchange, plan));
}

}  // namespace http::detail
