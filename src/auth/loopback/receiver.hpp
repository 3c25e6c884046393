// The loopback redirect receiver: a tiny HTTP server on 127.0.0.1 that waits for the browser to
// come back from the identity provider with an authorization code.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "auth/loopback/pages.hpp"
#include "auth/oidc/config.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace auth::loopback {

// Short: a connection that sends no whole head in this time is closed, so that idle connections
// hold the handler limit only briefly.
inline constexpr std::chrono::seconds kHeadReadTimeout{2};
inline constexpr std::chrono::seconds kResponseWriteTimeout{5};
inline constexpr std::size_t kMaxConnectionHandlers = 8;
inline constexpr std::size_t kResultQueueCapacity = 4;

struct LoopbackListener {
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor;
  std::uint16_t port = 0;
  std::string redirect_uri;  // "http://127.0.0.1:{port}/callback"
};

// Binds 127.0.0.1 on a port the operating system picks.
AuthResult<LoopbackListener> bind_loopback_receiver(const runtime::Executor& executor);

// Serves the listener until the first callback outcome, the cancellation token or the deadline
// (now + callback_timeout). A callback without this sign-in's state gets the failure page and is no
// outcome: a stray or forged request cannot end the sign-in. At most kMaxConnectionHandlers
// connections are served at once; one more waits, accepted, for a handler to end (each ends within
// the head and write time limits), so that idle connections never keep the real redirect out. Every
// connection handler has ended and the listener is closed when this returns. A non-empty
// `expected_issuer` refuses a callback whose "iss" names another one; with `issuer_required`, one
// without "iss" too. The browser's pages are in `language`.
runtime::Task<AuthResult<std::string>> await_loopback_authorization_code(runtime::Runtime& runtime,
                                                                        LoopbackListener listener,
                                                                        std::string expected_state,
                                                                        runtime::CancellationToken cancel,
                                                                        std::chrono::nanoseconds callback_timeout,
                                                                        std::string expected_issuer = {},
                                                                        bool issuer_required = false,
                                                                        PageLanguage language = PageLanguage::English);

// Writes one response within the write time limit, then shuts the sending side down and closes
// the socket. Failures are swallowed: the browser side is best effort.
runtime::Task<void> write_http_response(asio::ip::tcp::socket& socket, std::string_view status_line,
                                        std::string_view content_type, std::string_view body);

}  // namespace auth::loopback
