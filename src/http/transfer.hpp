// One HTTP exchange on one handle: options, the header/body/progress callbacks, the wait loop
// that a cancellation can wake, and the mapping of libcurl's result to an Error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/client.hpp"
#include "http/handle_pool.hpp"

namespace http::detail {

// Redirects followed at most.
inline constexpr int kMaxRedirects = 10;
// The error text of a transfer ended by its cancellation token.
inline constexpr const char* kCancelledText = "request cancelled";

struct TransferPlan {
  CURLSH* share = nullptr;
  void* trust = nullptr;  // a TrustStore's for https URLs; none: libcurl reads its default bundle
  std::string url;
  std::string method;
  const std::string* body = nullptr;
  std::vector<std::string> header_lines;  // "Name: value"
  std::string user_agent;
  Millis connect_timeout{0};
  Millis total_timeout{0};  // 0: no limit
  Millis stall_timeout{0};  // 0: no limit; whole seconds
  std::size_t receive_buffer = 0;  // 0: libcurl's default
  bool https_only_redirects = false;  // redirects may lead to https URLs only
  // The caller follows redirects (libcurl never does): a 3xx answer with a Location is not
  // delivered to the sinks; its target, resolved by the URL parser, comes back in
  // TransferOutcome::redirect_url.
  bool hold_redirects = false;
  // Waits for a connection that can multiplex (an HTTP/2 one being set up) rather than opening
  // another: batch transfers started together then share one connection.
  bool wait_for_multiplexing = false;
  const runtime::CancellationToken* cancel = nullptr;
};

struct TransferOutcome {
  ResponseHead head;  // of the response that ended the transfer
  std::optional<std::string> redirect_url;  // only with hold_redirects
};

// While it lives, a firing token calls `wake` (on the cancelling thread) so that a waiting transfer
// loop looks at once. Afterwards a late cancellation no longer calls it.
class WakeOnCancel {
 public:
  WakeOnCancel(std::function<void()> wake, const runtime::CancellationToken* cancel);
  ~WakeOnCancel();
  WakeOnCancel(const WakeOnCancel&) = delete;
  WakeOnCancel& operator=(const WakeOnCancel&) = delete;

 private:
  class Waker;
  const runtime::CancellationToken* cancel_;
  std::shared_ptr<Waker> waker_;
  std::uint64_t callback_id_ = 0;
};

// True for libcurl results that a working network may not give next time: no name resolution,
// no connection, a connection reset or cut short, a timeout or stall. Never for TLS faults.
bool is_transient_failure(CURLcode result);

// True when the URL's scheme is https (in any letter case).
bool is_https_url(std::string_view url);

// The per-exchange state of one easy handle: its callbacks' state, header list and error buffer.
// libcurl holds pointers into it from prepare() until finish(), so it never moves.
class Exchange {
 public:
  Exchange(CURL* easy, const TransferPlan& plan, const HeadSink& on_head, const ChunkSink& on_chunk);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Resets the handle and sets this exchange's options; an error when libcurl refuses one.
  core::Result<void, Error> prepare();
  // Records why the exchange was stopped outside libcurl (the wait loop failed).
  void fail_with(Error error);
  bool cancelled() const;
  // Maps libcurl's result (or the stop recorded before) to the outcome and resets the handle, so
  // that it no longer points into this exchange.
  core::Result<TransferOutcome, Error> finish(CURLcode result);

  struct State;  // defined with the callbacks

 private:
  std::unique_ptr<State> state_;
};

core::Result<TransferOutcome, Error> run_transfer(Handle& handle, const TransferPlan& plan, const HeadSink& on_head,
                                                  const ChunkSink& on_chunk);

}  // namespace http::detail
