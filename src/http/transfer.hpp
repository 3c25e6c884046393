// One HTTP exchange on one handle: options, the header/body/progress callbacks, the wait loop
// that a cancellation can wake, and the mapping of libcurl's result to an Error.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "http/client.hpp"
#include "http/handle_pool.hpp"

namespace http::detail {

// Redirects followed at most, by libcurl or by the client.
inline constexpr int kMaxRedirects = 10;

struct TransferPlan {
  CURLSH* share = nullptr;
  std::string url;
  std::string method;
  const std::string* body = nullptr;
  std::vector<std::string> header_lines;  // "Name: value"
  std::string user_agent;
  Millis connect_timeout{0};
  Millis total_timeout{0};  // 0: no limit
  Millis stall_timeout{0};  // 0: no limit; whole seconds
  bool follow_redirects = false;  // libcurl follows every hop itself
  bool https_only_redirects = false;  // redirects may lead to https URLs only
  // The caller decides about redirects: a 3xx answer with a Location is not delivered to the sinks;
  // its target comes back in TransferOutcome::redirect_url.
  bool hold_redirects = false;
  const runtime::CancellationToken* cancel = nullptr;
};

struct TransferOutcome {
  ResponseHead head;  // of the response that ended the transfer
  std::optional<std::string> redirect_url;  // only with hold_redirects
};

// True when the URL's scheme is https (in any letter case).
bool is_https_url(std::string_view url);

core::Result<TransferOutcome, Error> run_transfer(Handle& handle, const TransferPlan& plan, const HeadSink& on_head,
                                                  const ChunkSink& on_chunk);

}  // namespace http::detail
