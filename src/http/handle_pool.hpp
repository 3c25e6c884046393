// libcurl handles of one Client: the share handles that hold the DNS cache and TLS sessions of its
// transfers, and a small pool of idle transfer handles so that a request does
// not pay for setting up a handle.
#pragma once

#include <curl/curl.h>

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace http::detail {

class CurlShare {
 public:
  // Whether the transfers of the share resume each other's TLS sessions, or each handle its own.
  enum class Sessions { Shared, PerHandle };
  static core::Result<std::unique_ptr<CurlShare>, std::string> create(Sessions sessions);
  ~CurlShare();
  CurlShare(const CurlShare&) = delete;
  CurlShare& operator=(const CurlShare&) = delete;

  CURLSH* get() const { return share_; }

 private:
  CurlShare() = default;
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void unlock(CURL*, curl_lock_data data, void* self);

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

// One transfer handle with its own multi handle: the multi handle lets another thread wake a
// waiting transfer at once (curl_multi_wakeup) when its request is cancelled.
class Handle {
 public:
  Handle(CURL* easy, CURLM* multi) : easy_(easy), multi_(multi) {}
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  CURL* easy() const { return easy_; }
  CURLM* multi() const { return multi_; }

 private:
  CURL* easy_;
  CURLM* multi_;
};

class HandlePool {
 public:
  // Gives the handle back to its pool when the lease ends.
  struct Return {
    HandlePool* pool;
    void operator()(Handle* handle) const { pool->give(std::unique_ptr<Handle>(handle)); }
  };
  using Lease = std::unique_ptr<Handle, Return>;

  explicit HandlePool(std::size_t max_idle) : max_idle_(max_idle) {}

  // An idle handle or a new one; null when libcurl cannot make one.
  Lease take();

 private:
  // Resets the handle's options and keeps it for the next request while the pool has room.
  void give(std::unique_ptr<Handle> handle);

  std::mutex mutex_;
  std::size_t max_idle_;
  std::vector<std::unique_ptr<Handle>> idle_;
};

}  // namespace http::detail
