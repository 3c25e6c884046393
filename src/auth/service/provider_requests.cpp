#include "auth/service/provider_requests.hpp"

#include "talvex/build_settings.hpp"

namespace auth {
namespace {

std::string endpoint(const OidcAuthConfig& config, std::string_view path) {
  return std::string(strip_trailing_slashes(config.issuer_url)) + std::string(path);
}

}  // namespace

http::ClientOptions auth_http_client_options() {
  http::ClientOptions options;
  options.user_agent = std::string(talvex::settings::kUserAgent);
  options.connect_timeout = http::Millis(5000);
  options.total_timeout = http::Millis(15000);
  return options;
}

ProviderRequests::ProviderRequests(runtime::Runtime& runtime, std::shared_ptr<http::Client> client)
    : runtime_(runtime), client_(std::move(client)) {}

runtime::Task<ProviderRequests::TokenOutcome> ProviderRequests::post_token_endpoint(
    const OidcAuthConfig& config, core::url::FormPairs fields, std::optional<runtime::CancellationToken> cancel) {
  http::Request request;
  request.method = "POST";
  request.url = endpoint(config, "/token");
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  request.body = core::url::form_serialize(fields);
  request.cancel = std::move(cancel);
  auto response = co_await client_->send(runtime_, std::move(request));
  if (!response) {
    const bool cancelled = response.error().kind == http::ErrorKind::Cancelled;
    co_return TokenOutcome{core::fail(TokenEndpointFailure{0, response.error().message}), cancelled};
  }
  co_return TokenOutcome{interpret_token_answer(response->head.status, response->body), false};
}

runtime::Task<void> ProviderRequests::revoke_refresh_token_best_effort(const OidcAuthConfig& config,
                                                                      std::string refresh_token) {
  http::Request request;
  request.method = "POST";
  request.url = endpoint(config, "/token/revocation");
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = core::url::form_serialize(
      {{"client_id", config.client_id}, {"token", refresh_token}, {"token_type_hint", "refresh_token"}});
  request.total_timeout = kRevocationTimeout;
  auto ignored = co_await client_->send(runtime_, std::move(request));
  (void)ignored;
}

runtime::Task<std::optional<core::Json>> ProviderRequests::fetch_user_info(const OidcAuthConfig& config,
                                                                           std::string access_token) {
  http::Request request;
  request.url = endpoint(config, "/me");
  request.headers = {{"Authorization", "Bearer " + access_token}, {"Accept", "application/json"}};
  auto response = co_await client_->send(runtime_, std::move(request));
  if (!response || !response->head.success()) co_return std::nullopt;
  auto json = core::parse_json(response->body);
  if (!json) co_return std::nullopt;
  co_return std::move(*json);
}

runtime::Task<AuthResult<LauncherHandoff>> ProviderRequests::send_handoff_request(std::string url,
                                                                                 std::string access_token) {
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Authorization", "Bearer " + access_token}, {"Accept", "application/json"}};
  auto response = co_await client_->send(runtime_, std::move(request));
  if (!response) co_return core::fail(AuthError::network(response.error().message));
  co_return interpret_handoff_answer(response->head.status, response->body);
}

}  // namespace auth
