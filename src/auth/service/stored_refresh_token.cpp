#include "auth/service/stored_refresh_token.hpp"

#include "core/json.hpp"

namespace auth {

TokenOrigin token_origin(const OidcAuthConfig& config) {
  auto issuer = validate_service_url(config.issuer_url, "OIDC issuer");
  // An issuer that fails validation still yields a value that can be compared: its own text
  // without trailing slashes.
  return {issuer ? std::move(*issuer) : std::string(strip_trailing_slashes(config.issuer_url)),
          std::string(strip_trailing_slashes(config.api_resource))};
}

std::string encode_stored_refresh_token(const BoundRefreshToken& bound) {
  core::Json record = core::Json::object();
  record["refresh_token"] = bound.token;
  record["issuer"] = bound.origin.issuer;
  record["resource"] = bound.origin.resource;
  return core::to_json_compact(record);
}

std::optional<BoundRefreshToken> decode_stored_refresh_token(std::string_view text) {
  if (!text.starts_with('{')) return BoundRefreshToken{std::string(text), token_origin(OidcAuthConfig::defaults())};
  // A record that does not decode may hold another issuer's token: taking the whole text as a
  // token of the default issuer would post it there.
  auto record = core::parse_json_strict(text);
  if (!record || !record->is_object()) return std::nullopt;
  const std::string token = core::json_string_or(*record, "refresh_token");
  const std::string issuer = core::json_string_or(*record, "issuer");
  const std::string resource = core::json_string_or(*record, "resource");
  if (token.empty() || issuer.empty() || resource.empty()) return std::nullopt;
  return BoundRefreshToken{token, {issuer, resource}};
}

}  // namespace auth
