#include "http/trust_store.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace http::detail {
namespace {

// Where libcurl would look by default: its built-in bundle file and folder.
struct DefaultLocations {
  const char* file = nullptr;
  const char* folder = nullptr;
};

DefaultLocations default_locations(CURL* easy) {
  DefaultLocations where;
  curl_easy_getinfo(easy, CURLINFO_CAINFO, &where.file);
  curl_easy_getinfo(easy, CURLINFO_CAPATH, &where.folder);
  return where;
}

X509_STORE* load_store() {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return nullptr;
  const DefaultLocations where = default_locations(easy);
  X509_STORE* store = nullptr;
  if (where.file != nullptr && (store = X509_STORE_new()) != nullptr) {
    bool loaded = X509_STORE_load_file(store, where.file) == 1;
    // The folder is looked up by subject hash when a chain needs it: nothing is read now.
    if (loaded && where.folder != nullptr) loaded = X509_STORE_load_path(store, where.folder) == 1;
    // As libcurl sets its own store up: a trusted certificate ends the chain, even mid-way.
    if (loaded) loaded = X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN) == 1;
    if (!loaded) {
      X509_STORE_free(store);
      store = nullptr;
    }
  }
  curl_easy_cleanup(easy);
  return store;
}

CURLcode install_store(CURL*, void* ssl_ctx, void* store) noexcept {
  // The context takes its own reference: the store outlives any one connection.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

}  // namespace

TrustStore::~TrustStore() { X509_STORE_free(static_cast<X509_STORE*>(store_)); }

void* TrustStore::get() {
  std::call_once(once_, [this] { store_ = load_store(); });
  return store_;
}

CURLcode use_trust_store(CURL* easy, void* store) {
  for (CURLcode code : {curl_easy_setopt(easy, CURLOPT_CAINFO, static_cast<const char*>(nullptr)),
                        curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr)),
                        curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &install_store),
                        curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, store)}) {
    if (code != CURLE_OK) return code;
  }
  return CURLE_OK;
}

}  // namespace http::detail
