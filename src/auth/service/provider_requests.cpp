#include "auth/service/provider_requests.hpp"

#include "crash_report/redaction.hpp"
#include "talvex/build_settings.hpp"

namespace auth {
namespace {

// `path` must bring its own leading slash; with the issuer's trailing ones removed, an issuer
// ending in "/auth/" and the path "/token" join as "/auth/token".
std::string endpoint(const OidcAuthConfig& config, std::string_view path) {
  return std::string(strip_trailing_slashes(config.issuer_url)) + std::string(path);
}

// Building each request here gives it the body limit that is_oversized later compares against.
http::Request provider_request(std::string method, std::string url, http::Headers headers) {
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.max_body_bytes = kMaxProviderAnswerBytes;
  return request;
}

// The answer went past kMaxProviderAnswerBytes: the client stopped reading it.
bool is_oversized(const http::Error& error) {
  return error.kind == http::ErrorKind::BodyTooLarge;
}

}  // namespace

// These are defaults for each request; revocation asks for its own shorter total.
http::ClientOptions auth_http_client_options() {
  http::ClientOptions options;
  options.user_agent = std::string(talvex::settings::kUserAgent);
  options.connect_timeout = http::Millis(5000);
  options.total_timeout = http::Millis(15000);
  return options;
}

ProviderRequests::ProviderRequests(runtime::Runtime& runtime, std::shared_ptr<http::Client> client)
    : runtime_(runtime), client_(std::move(client)) {}

// Answers are decoded on the blocking pool: a large document must not hold a task thread. The
// decoding lambdas are named before they go to spawn_blocking (g++ 12 destroys a lambda temporary
// passed to a coroutine inside co_await twice).

runtime::Task<ProviderRequests::TokenOutcome> ProviderRequests::post_token_endpoint(
    const OidcAuthConfig& config, core::url::FormPairs fields, std::optional<runtime::CancellationToken> cancel) {
  http::Request request = provider_request(
      "POST", endpoint(config, "/token"),
      {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}});
  request.body = core::url::form_serialize(fields);
  request.cancel = std::move(cancel);
  auto response = co_await client_->send(runtime_, std::move(request));
  if (!response) {
    // Here the provider did answer, so the failure carries 502; status 0 would make to_auth_error
    // report a network problem.
    if (is_oversized(response.error())) {
      co_return TokenOutcome{core::fail(TokenEndpointFailure{502, invalid_token_json_text(response.error().message)}),
                             false};
    }
    // Status 0 also covers ordinary network failures, so cancellation needs its own flag beside
    // it.
    const bool cancelled = response.error().kind == http::ErrorKind::Cancelled;
    co_return TokenOutcome{core::fail(TokenEndpointFailure{0, response.error().message}), cancelled};
  }
  // The status is not checked here: it travels with the body, and interpret_token_answer decides
  // between success and failure. The lambda owns both, so the worker does not depend on
  // `response`.
  auto decode = [status = response->head.status, body = std::move(response->body)] {
    return interpret_token_answer(status, body);
  };
  auto decoded = co_await runtime::spawn_blocking(runtime_, std::move(decode));
  co_return TokenOutcome{std::move(decoded), false};
}

runtime::Task<void> ProviderRequests::revoke_refresh_token_best_effort(const OidcAuthConfig& config,
                                                                      std::string refresh_token) {
  http::Request request = provider_request("POST", endpoint(config, "/token/revocation"),
                                           {{"Content-Type", "application/x-www-form-urlencoded"}});
  request.body = core::url::form_serialize(
      {{"client_id", config.client_id}, {"token", refresh_token}, {"token_type_hint", "refresh_token"}});
  // Five seconds in place of the usual fifteen, since no result depends on this answer.
  request.total_timeout = kRevocationTimeout;
  auto ignored = co_await client_->send(runtime_, std::move(request));
  (void)ignored;
}

runtime::Task<bool> ProviderRequests::issuer_in_authorization_response(const OidcAuthConfig& config) {
  http::Request request =
      provider_request("GET", endpoint(config, "/.well-known/openid-configuration"), {{"Accept", "application/json"}});
  request.total_timeout = kDiscoveryTimeout;
  auto response = co_await client_->send(runtime_, std::move(request));
  if (!response || !response->head.success()) co_return false;
  auto decode = [body = std::move(response->body)] {
    auto json = core::parse_json(body);
    return json && json->is_object() && json->value("authorization_response_iss_parameter_supported", false) == true;
  };
  co_return co_await runtime::spawn_blocking(runtime_, std::move(decode));
}

runtime::Task<std::optional<core::Json>> ProviderRequests::fetch_user_info(const OidcAuthConfig& config,
                                                                           std::string access_token) {
  http::Request request = provider_request(
      "GET", endpoint(config, "/me"), {{"Authorization", "Bearer " + access_token}, {"Accept", "application/json"}});
  auto response = co_await client_->send(runtime_, std::move(request));
  // A transport error, an oversized body and an unsuccessful status all end the same way, so the
  // caller cannot tell them apart.
  if (!response || !response->head.success()) co_return std::nullopt;
  // The return type is spelled out because nullopt and a Json value would otherwise deduce two
  // different types.
  auto decode = [body = std::move(response->body)]() -> std::optional<core::Json> {
    auto json = core::parse_json(body);
    if (!json) return std::nullopt;
    return std::move(*json);
  };
  co_return co_await runtime::spawn_blocking(runtime_, std::move(decode));
}

runtime::Task<AuthResult<LauncherHandoff>> ProviderRequests::send_handoff_request(std::string url,
                                                                                 std::string access_token) {
  http::Request request = provider_request("POST", std::move(url),
                                           {{"Authorization", "Bearer " + access_token}, {"Accept", "application/json"}});
  auto response = co_await client_->send(runtime_, std::move(request));
  if (!response) {
    if (is_oversized(response.error())) {
      co_return core::fail(AuthError::api(502, invalid_handoff_payload_text(response.error().message)));
    }
    co_return core::fail(AuthError::network(response.error().message));
  }
  auto decode = [status = response->head.status, body = std::move(response->body)] {
    return interpret_handoff_answer(status, body);
  };
  auto handoff = co_await runtime::spawn_blocking(runtime_, std::move(decode));
  // The code goes to the client on its command line or stdin and may come back in its log or
  // crash report, bare: it is hidden there by its exact value.
  if (handoff) crash_report::remember_secret_value(handoff->code);
  co_return handoff;
}

}  // namespace auth
