// Arbitrary token texts through JWT payload decoding and the claim checks that follow it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "auth/oidc/claims.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string token(reinterpret_cast<const char*>(data), size);
  auto payload = auth::decode_jwt_payload(token);
  if (!payload) {
    // A refused token has to carry this one error kind; a different kind counts as a failure.
    if (payload.error().kind != auth::AuthErrorKind::InvalidIdToken) std::abort();
    return 0;
  }
  if (!payload->is_object()) std::abort();
  // The verdict is dropped because either one is fine; the fixed time keeps a failing input
  // reproducible.
  auto claims = auth::validate_id_token_claims(token, "https://id.example", "talvex-launcher", std::string("n"), 1700000000);
  (void)claims;
  const auto access = auth::decode_access_claims_and_amr(token);
  auto user = auth::extract_user_from_claims(*payload, access.amr, std::nullopt);
  // Finding no user is acceptable, a user without a name is not.
  if (user && user->preferred_username.empty()) std::abort();
  return 0;
}
