#include "auth/service/stored_refresh_token.hpp"

#include <gtest/gtest.h>

namespace auth {
namespace {

TEST(StoredRefreshToken, RoundTripsWithItsOrigin) {
  OidcAuthConfig config = OidcAuthConfig::defaults();
  config.issuer_url = " http://127.0.0.1:4000/ ";
  config.api_resource = "http://127.0.0.1:4001/";
  const TokenOrigin origin = token_origin(config);
  EXPECT_EQ(origin, (TokenOrigin{"http://127.0.0.1:4000", "http://127.0.0.1:4001"}));
  const std::string text = encode_stored_refresh_token({"rt \"1\"", origin});
  const BoundRefreshToken back = decode_stored_refresh_token(text);
  EXPECT_EQ(back.token, "rt \"1\"");
  EXPECT_EQ(back.origin, origin);
}

// Texts stored before tokens carried their origin, and records missing a part, are one whole
// token of the build's own provider.
TEST(StoredRefreshToken, AnythingElseIsATokenOfTheBuiltInProvider) {
  const TokenOrigin built_in = token_origin(OidcAuthConfig::defaults());
  for (const char* text : {"plain-opaque-token", R"({"refresh_token":"rt","issuer":"https://x.example"})",
                           R"({"refresh_token":"rt","issuer":"","resource":"r"})", "{not json", R"(["rt"])"}) {
    const BoundRefreshToken decoded = decode_stored_refresh_token(text);
    EXPECT_EQ(decoded.token, text);
    EXPECT_EQ(decoded.origin, built_in) << text;
  }
}

}  // namespace
}  // namespace auth
