#include "auth/loopback/receiver.hpp"

#include <array>
#include <variant>

#include "auth/loopback/request_head.hpp"

namespace auth::loopback {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using ResultChannel = runtime::Channel<AuthResult<std::string>>;

// Makes an operation yield its error code as part of a tuple instead of throwing, so a dropped
// connection or a cancelled timer is an ordinary branch.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

// One permit of the connection limit, given back when the handler ends however it ends.
class Permit {
 public:
  // Adopts a permit that the caller has already acquired; it does not acquire one itself.
  explicit Permit(std::shared_ptr<runtime::Semaphore> semaphore) : semaphore_(std::move(semaphore)) {}
  // Moving leaves the source with a null pointer, so its destructor gives nothing back and each
  // acquire is matched by one release. Move assignment is deleted because it would overwrite a
  // held permit without releasing it.
  Permit(Permit&&) noexcept = default;
  Permit& operator=(Permit&&) = delete;
  ~Permit() {
    if (semaphore_) semaphore_->release();
  }

 private:
  std::shared_ptr<runtime::Semaphore> semaphore_;
};

enum class HeadOutcome { Complete, TooLarge, Closed };

// What a callback must carry: this sign-in's state and, if it names one, this issuer.
struct Expected {
  std::string state;
  std::string issuer;
  bool issuer_required = false;
  PageLanguage language = PageLanguage::English;
};

runtime::Task<HeadOutcome> read_head(tcp::socket& socket, HeadBuffer& buffer) {
  std::array<char, kReadChunkSize> chunk{};
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kNoThrow);
    // A read error and an orderly end of the stream are treated alike: without a whole head there
    // is nobody to answer.
    if (ec || n == 0) co_return HeadOutcome::Closed;
    switch (buffer.append(std::string_view(chunk.data(), n))) {
      case HeadBuffer::State::Complete: co_return HeadOutcome::Complete;
      case HeadBuffer::State::TooLarge: co_return HeadOutcome::TooLarge;
      case HeadBuffer::State::NeedMore: break;
    }
  }
}

void close_quietly(tcp::socket& socket) {
  std::error_code ignored;
  socket.close(ignored);
}

runtime::Task<void> handle_loopback_connection(tcp::socket socket, Permit permit,
                                               std::shared_ptr<const Expected> expected,
                                               std::shared_ptr<ResultChannel> results) {
  (void)permit;
  HeadBuffer buffer;
  asio::steady_timer head_deadline(co_await asio::this_coro::executor, kHeadReadTimeout);
  auto raced = co_await (read_head(socket, buffer) || head_deadline.async_wait(kNoThrow));
  if (raced.index() != 0 || std::get<0>(raced) == HeadOutcome::Closed) {
    close_quietly(socket);
    co_return;
  }
  LoopbackAnswer answer = std::get<0>(raced) == HeadOutcome::TooLarge
                              ? head_too_large_answer()
                              : answer_request_head(buffer.bytes(), expected->state, expected->issuer,
                                                    expected->issuer_required, expected->language);
  co_await write_http_response(socket, answer.status_line, answer.content_type, answer.body);
  // A send to a channel the finished wait has closed answers false: the outcome is dropped.
  if (answer.outcome) co_await results->send(std::move(*answer.outcome));
}

runtime::Task<void> accept_connections(std::shared_ptr<tcp::acceptor> acceptor, runtime::TaskSet& handlers,
                                       std::shared_ptr<runtime::Semaphore> permits,
                                       std::shared_ptr<const Expected> expected,
                                       std::shared_ptr<ResultChannel> results) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kNoThrow);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      co_await results->send(core::fail(AuthError::loopback_bind_failed("Loopback accept error: " + ec.message())));
      co_return;
    }
    // Over the limit the connection waits, in arrival order, for a handler to end.
    if (!permits->try_acquire() && !co_await permits->acquire()) {
      close_quietly(socket);
      co_return;
    }
    handlers.spawn(handle_loopback_connection(std::move(socket), Permit(permits), expected, results));
  }
}

}  // namespace

AuthResult<LoopbackListener> bind_loopback_receiver(const runtime::Executor& executor) {
  std::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  auto acceptor = std::make_shared<tcp::acceptor>(executor);
  acceptor->open(endpoint.protocol(), ec);
  // Each step runs only if the one before left the error code clear, so the message tells of the
  // first failure.
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return core::fail(AuthError::loopback_bind_failed("Failed to bind 127.0.0.1:0: " + ec.message()));
  // The endpoint asked for port 0, so the real port is known only after the bind and has to be
  // read back for the redirect URI.
  const tcp::endpoint local = acceptor->local_endpoint(ec);
  if (ec) return core::fail(AuthError::loopback_bind_failed(ec.message()));
  LoopbackListener listener;
  listener.acceptor = std::move(acceptor);
  listener.port = local.port();
  listener.redirect_uri = "http://127.0.0.1:" + std::to_string(listener.port) + "/callback";
  return listener;
}

runtime::Task<AuthResult<std::string>> await_loopback_authorization_code(runtime::Runtime& runtime,
                                                                        LoopbackListener listener,
                                                                        std::string expected_state,
                                                                        runtime::CancellationToken cancel,
                                                                        std::chrono::nanoseconds callback_timeout,
                                                                        std::string expected_issuer,
                                                                        bool issuer_required,
                                                                        PageLanguage language) {
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  deadline.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(callback_timeout));

  auto results = std::make_shared<ResultChannel>(kResultQueueCapacity);
  auto permits = std::make_shared<runtime::Semaphore>(kMaxConnectionHandlers);
  auto expected = std::make_shared<const Expected>(
      Expected{std::move(expected_state), std::move(expected_issuer), issuer_required, language});
  auto handlers = std::make_unique<runtime::TaskSet>(runtime);
  handlers->spawn(accept_connections(listener.acceptor, *handlers, permits, expected, results));

  AuthResult<std::string> outcome = core::fail(AuthError::login_cancelled());
  try {
    auto raced = co_await (cancel.wait() || deadline.async_wait(kNoThrow) || results->receive());
    if (raced.index() == 1) {
      outcome = core::fail(AuthError::login_timeout());
    } else if (raced.index() == 2 && std::get<2>(raced)) {
      outcome = std::move(*std::get<2>(raced));
    }
  } catch (const std::exception&) {
    // The wait itself was torn down from outside: treat it as a cancellation.
  }

  results->close();
  permits->close();
  handlers->cancel();
  co_await handlers->join();
  std::error_code ignored;
  listener.acceptor->close(ignored);
  co_return outcome;
}

runtime::Task<void> write_http_response(tcp::socket& socket, std::string_view status_line,
                                        std::string_view content_type, std::string_view body) {
  // The write only refers to these bytes, so the string has to stay alive until the race below is
  // over.
  const std::string response = format_http_response(status_line, content_type, body);
  asio::steady_timer write_deadline(co_await asio::this_coro::executor, kResponseWriteTimeout);
  auto raced = co_await (asio::async_write(socket, asio::buffer(response), kNoThrow) ||
                         write_deadline.async_wait(kNoThrow));
  // True when the write finished before its timer and its error code is clear. Only then is the
  // sending side shut down, which marks the end of the response; after a timeout or an error the
  // socket is just closed.
  if (raced.index() == 0 && !std::get<0>(std::get<0>(raced))) {
    std::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
  }
  close_quietly(socket);
}

}  // namespace auth::loopback
