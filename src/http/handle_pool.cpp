#include "http/handle_pool.hpp"

namespace http::detail {
namespace {

// curl_share_setopt is variadic, so the value must already have the exact type the option expects;
// nothing converts it.
core::Status share_option(CURLSH* share, CURLSHoption option, auto value) {
  const auto code = curl_share_setopt(share, option, value);
  if (code != CURLSHE_OK) return core::fail(std::string(curl_share_strerror(code)));
  return {};
}

}  // namespace

core::Result<std::unique_ptr<CurlShare>, std::string> CurlShare::create(Sessions sessions) {
  std::unique_ptr<CurlShare> self(new CurlShare());
  self->share_ = curl_share_init();
  if (self->share_ == nullptr) return core::fail(std::string(curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
  for (auto status : {share_option(self->share_, CURLSHOPT_LOCKFUNC, &CurlShare::lock),
                      share_option(self->share_, CURLSHOPT_UNLOCKFUNC, &CurlShare::unlock),
                      share_option(self->share_, CURLSHOPT_USERDATA, static_cast<void*>(self.get())),
                      // No CURL_LOCK_DATA_CONNECT: libcurl's shared connection cache is not thread-safe
                      // (its known bug 11.11) and corrupted memory under 30 concurrent transfers;
                      // each pooled handle keeps and reuses its own connections instead.
                      share_option(self->share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS)}) {
    if (!status) return core::fail(status.error());
  }
  if (sessions == Sessions::Shared) {
    if (auto status = share_option(self->share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION); !status) {
      return core::fail(status.error());
    }
  }
  return self;
}

CurlShare::~CurlShare() {
  if (share_ != nullptr) curl_share_cleanup(share_);
}

void CurlShare::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  // One mutex per kind of data, so a DNS lookup does not wait for a TLS session. Shared access is
  // locked exclusively as well.
  static_cast<CurlShare*>(self)->locks_.at(static_cast<std::size_t>(data)).lock();
}

void CurlShare::unlock(CURL*, curl_lock_data data, void* self) {
  static_cast<CurlShare*>(self)->locks_.at(static_cast<std::size_t>(data)).unlock();
}

Handle::~Handle() {
  curl_multi_cleanup(multi_);
  curl_easy_cleanup(easy_);
}

// Takes the handle returned last, whose connections are the likeliest to be still open. A new
// handle is made outside the lock. The lease points back to the pool, so the pool must outlive it.
HandlePool::Lease HandlePool::take() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      Lease lease(idle_.back().release(), Return{this});
      idle_.pop_back();
      return lease;
    }
  }
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  if (easy == nullptr || multi == nullptr) {
    // Either of the two may have been made when the other failed. A null lease never calls its
    // deleter, so nothing reaches give.
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    return Lease(nullptr, Return{this});
  }
  return Lease(new Handle(easy, multi), Return{this});
}

void HandlePool::give(std::unique_ptr<Handle> handle) {
  // The reset clears options, which may point into the finished request, but keeps live
  // connections. With a full pool the handle is closed on return, after the lock is released.
  curl_easy_reset(handle->easy());
  std::lock_guard lock(mutex_);
  if (idle_.size() < max_idle_) idle_.push_back(std::move(handle));
}

}  // namespace http::detail
