// The certificate authorities a client's TLS connections verify servers against, read once per
// client and shared by every connection it opens. Left to itself, libcurl reads and parses the
// whole system bundle again for each new connection (about 15 ms each, and far more when several
// threads parse at once and contend for the crypto library's internal locks).
#pragma once

#include <curl/curl.h>

#include <mutex>

namespace http::detail {

class TrustStore {
 public:
  TrustStore() = default;
  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  // Reads libcurl's default bundle (and folder) on the first call; thread-safe. None when there is
  // no default bundle or it cannot be read: the connection then loads it as libcurl does, and
  // reports the failure in its own words.
  void* get();

 private:
  std::once_flag once_;
  void* store_ = nullptr;  // X509_STORE*
};

// Has a connection verify against `store` (a TrustStore's) instead of reading the bundle itself.
CURLcode use_trust_store(CURL* easy, void* store);

}  // namespace http::detail
