// The HTTP client on libcurl. One Client is shared by many tasks: requests may run concurrently
// from any thread and reuse connections. The blocking calls (`*_blocking`) run the transfer on the
// calling thread; the Task variants run it on the runtime's blocking pool, never on a task thread.
//
// Bodies stream: `stream*` hands the body to a sink chunk by chunk, in order, as it arrives, so
// memory does not grow with the body's size. The sinks run on the thread that runs the transfer
// (a blocking-pool thread for `stream`). Error texts are libcurl's, passed through unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace http {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Millis = std::chrono::milliseconds;

// The largest receive buffer a request may ask for.
inline constexpr std::size_t kReceiveBufferMax = 512 * 1024;

// What a whole-body read (`send`) holds at most unless the request says otherwise.
inline constexpr std::uint64_t kDefaultMaxBodyBytes = 64ull << 20;

// The error text of a whole-body read that went past its request's limit.
std::string body_too_large_text(std::uint64_t limit);

// The error text of a refused redirect from an https URL to `next_url`, which is not https.
std::string insecure_redirect_text(const std::string& next_url);

// Every connection has TCP keepalive on, so that a peer that vanished is noticed by the system.
struct ClientOptions {
  std::string user_agent;
  Millis connect_timeout{5000};
  Millis total_timeout{15000};  // per request; a request may override it
  Headers default_headers;
};

enum class Redirects {
  None,     // a 3xx answer is returned as it is
  Follow,   // follow every redirect (up to a limit)
  FollowIf  // follow while Request::allow_redirect accepts the next absolute URL
};

struct Request {
  std::string method = "GET";
  // Sent, like every redirect target, as the URL parser serialises it (without its fragment); a URL
  // it refuses is ErrorKind::InvalidRequest.
  std::string url;
  Headers headers;                  // added to (and overriding) the client's default headers
  std::optional<std::string> body;  // sent as is
  std::optional<Millis> total_timeout;
  std::optional<Millis> connect_timeout;
  // Ends the transfer (ErrorKind::Stalled) once no byte has arrived for this long, at whole-second
  // granularity; none: no bound. Independent of the total timeout, so that a long download with no
  // total limit still ends when its connection dies silently.
  std::optional<Millis> stall_timeout;
  // Redirects from an https URL are followed to https URLs only (ErrorKind::RedirectRefused,
  // insecure_redirect_text); from an http URL to http and https. Authorization and Cookie headers
  // are dropped on a hop to another origin.
  Redirects redirects = Redirects::None;
  // For Redirects::FollowIf: gets the next absolute URL; an error text refuses the hop.
  std::function<core::Result<void, std::string>(const std::string& next_url)> allow_redirect;
  // Firing the token aborts the transfer (from any thread) with ErrorKind::Cancelled.
  std::optional<runtime::CancellationToken> cancel;
  // `send` stops a body that grows past this many bytes (ErrorKind::BodyTooLarge, body_too_large_text);
  // a stated Content-Length above it stops the transfer before any body byte. Streams ignore it:
  // their sinks decide.
  std::uint64_t max_body_bytes = kDefaultMaxBodyBytes;
  // libcurl's receive buffer (it takes 1 KiB to kReceiveBufferMax); none: its default of 16 KiB.
  // A large one hands a large body over in fewer, larger chunks, with fewer reads.
  std::optional<std::size_t> receive_buffer_bytes;
};

struct ResponseHead {
  long status = 0;
  std::string reason;                   // "Not Found"
  std::optional<std::uint64_t> content_length;  // only when the server stated one
  std::string content_type;             // as sent, may be empty
  std::optional<std::string> charset;   // the Content-Type charset parameter, lower-cased
  std::string effective_url;            // the URL that answered (after followed redirects)
  Headers headers;                      // of the final response
  std::string status_line() const;      // "404 Not Found" (just the code when no reason)
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
  bool success() const { return status >= 200 && status < 300; }
};

struct Response {
  ResponseHead head;
  std::string body;
};

enum class ErrorKind {
  Transport,        // connect/DNS/TLS/read failures
  Timeout,          // connect or total timeout
  Stalled,          // the request's stall_timeout passed without a byte; message is libcurl's text
  Cancelled,        // the request's token fired
  RedirectRefused,  // allow_redirect said no; message is its text
  Aborted,          // a sink callback stopped the transfer; message is the sink's text
  BodyTooLarge,     // `send` stopped a body past the request's max_body_bytes; body_too_large_text
  InvalidRequest
};

struct Error {
  ErrorKind kind = ErrorKind::Transport;
  std::string message;  // libcurl's error text for Transport/Timeout
  // A network failure that may pass (connection refused or reset, no name resolution, a timeout
  // or stall, a body cut short); never a TLS fault.
  bool transient = false;
};

// Called once with the final response head before any body bytes; an error text aborts. A sink
// that throws aborts the transfer too (ErrorKind::Aborted with the exception's text): no exception
// ever unwinds through libcurl.
using HeadSink = std::function<core::Result<void, std::string>(const ResponseHead&)>;
// Called for every body chunk in order; an error text aborts the transfer.
using ChunkSink = std::function<core::Result<void, std::string>(std::string_view chunk)>;

// One request of a batch (Client::stream_each_blocking) with its sinks. `tag` is the caller's,
// handed back with the outcome.
struct BatchRequest {
  Request request;
  HeadSink on_head;
  ChunkSink on_chunk;
  std::size_t tag = 0;
};
// Gives the batch its next request; none when there are no more.
using NextRequest = std::function<std::optional<BatchRequest>()>;
// Gets each request's outcome as it ends, in the order they end; false stops the batch.
using RequestDone = std::function<bool(BatchRequest& request, core::Result<ResponseHead, Error> outcome)>;

class Client {
 public:
  static core::Result<std::shared_ptr<Client>, std::string> create(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  core::Result<Response, Error> send_blocking(const Request& request);
  core::Result<ResponseHead, Error> stream_blocking(const Request& request, const HeadSink& on_head,
                                                    const ChunkSink& on_chunk);

  // Runs the requests that `next` gives, at most `parallel` at a time, all driven from the calling
  // thread by one libcurl multi handle whose connections are kept alive and reused: no thread or
  // task per request. `next` and `done` run on the calling thread. It ends once `next` gives none
  // and every request has ended (success), or when `done` answers false or `cancel` fires
  // (ErrorKind::Cancelled): the requests still in flight then end without an outcome. Requests that
  // follow redirects selectively are refused (ErrorKind::InvalidRequest, to `done`).
  core::Result<void, Error> stream_each_blocking(std::size_t parallel, const NextRequest& next,
                                                 const RequestDone& done,
                                                 const runtime::CancellationToken* cancel = nullptr);

  runtime::Task<core::Result<Response, Error>> send(runtime::Runtime& rt, Request request);
  runtime::Task<core::Result<ResponseHead, Error>> stream(runtime::Runtime& rt, Request request, HeadSink on_head,
                                                          ChunkSink on_chunk);

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
