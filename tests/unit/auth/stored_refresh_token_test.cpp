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
  const auto back = decode_stored_refresh_token(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->token, "rt \"1\"");
  EXPECT_EQ(back->origin, origin);
}

// Texts stored before tokens carried their origin are one whole token of the build's own
// provider; a record that does not decode is nothing (it may hold another issuer's token).
TEST(StoredRefreshToken, OldTokensAreTheBuiltInProvidersAndBrokenRecordsNothing) {
  const TokenOrigin built_in = token_origin(OidcAuthConfig::defaults());
  for (const char* text : {"plain-opaque-token", R"(["rt"])"}) {
    const auto decoded = decode_stored_refresh_token(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(decoded->token, text);
    EXPECT_EQ(decoded->origin, built_in) << text;
  }
  for (const char* text : {R"({"refresh_token":"rt","issuer":"https://x.example"})",
                           R"({"refresh_token":"rt","issuer":"","resource":"r"})", "{not json",
                           R"({"refresh_token":"rt","issuer":"https://other.example","resource":"r",})"}) {
    EXPECT_FALSE(decode_stored_refresh_token(text)) << text;
  }
}

}  // namespace
}  // namespace auth
