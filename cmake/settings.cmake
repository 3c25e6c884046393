# Build-time settings of the launcher. Production defaults; `make demo` and the tests override
# them with the local service stack's addresses (-DTALVEX_CDN_URL=... and so on).
set(TALVEX_VERSION "0.16.5" CACHE STRING "Launcher version")
set(TALVEX_CDN_URL "https://cdn.talvex.com" CACHE STRING "CDN base URL")
set(TALVEX_OIDC_ISSUER_URL "https://id.talvex.com" CACHE STRING "Identity provider URL")
set(TALVEX_API_URL "https://api.talvex.com" CACHE STRING "Game API base URL (no realm)")
set(TALVEX_API_LIVE_URL "https://api.talvex.com/realms/live" CACHE STRING "Game API URL of the live realm")
set(TALVEX_API_TEST_URL "https://api.talvex.com/realms/test" CACHE STRING "Game API URL of the test realm")
set(TALVEX_ACCOUNT_PORTAL_URL "https://account.talvex.com" CACHE STRING "Account page URL")
set(TALVEX_CMS_URL "https://cms.talvexstudios.com" CACHE STRING "Content service base URL")
set(TALVEX_CMS_ALLOWED_DOMAINS "talvex.com;talvexstudios.com" CACHE STRING "The two allowed content domains")
set(TALVEX_SITE_URL "https://talvex.com" CACHE STRING "Public web site base URL")
# A minisign public key file (comment line + key line), base64-encoded: 152 characters.
set(TALVEX_UPDATE_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMEE0MTcwNDRGMEQ4Q0MxNQpSV1FWek5qd1JIQkJDa1ZZMWdFNWhRNlFhc1lqbWhwVEJENHphYkJScWZXVHdlbFNpVU9GdnJwTQo="
    CACHE STRING "Update feed public key (base64 of the minisign public key file)")

# Distributions that ship the launcher through their package manager turn the self-updater off:
# the launcher then neither asks the feed nor replaces itself.
option(TALVEX_SELF_UPDATE "Build the launcher's self-updater" ON)
if(TALVEX_SELF_UPDATE)
  set(TALVEX_SELF_UPDATE_CXX true)
else()
  set(TALVEX_SELF_UPDATE_CXX false)
endif()

list(LENGTH TALVEX_CMS_ALLOWED_DOMAINS _domain_count)
if(NOT _domain_count EQUAL 2)
  message(FATAL_ERROR "TALVEX_CMS_ALLOWED_DOMAINS must name exactly two domains")
endif()
list(GET TALVEX_CMS_ALLOWED_DOMAINS 0 TALVEX_CMS_DOMAIN_PRODUCT)
list(GET TALVEX_CMS_ALLOWED_DOMAINS 1 TALVEX_CMS_DOMAIN_COMPANY)

set(TALVEX_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.hpp.in
               ${TALVEX_GENERATED_DIR}/talvex/build_settings.hpp @ONLY)
# The same values for the interface build (read by interface/vite.config.ts).
configure_file(${CMAKE_CURRENT_LIST_DIR}/interface_settings.json.in
               ${TALVEX_GENERATED_DIR}/interface_settings.json @ONLY)
