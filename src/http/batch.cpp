#include "http/batch.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "core/fs.hpp"
#include "http/redirect.hpp"

namespace http::detail {
namespace {

constexpr const char* kSelectiveRedirectText = "a batch cannot follow redirects selectively";
constexpr int kMaxWaitMs = 1000;  // the loop looks at its token at least this often

// One transfer place: its handle and, while busy, the request, its plan and its exchange.
struct Slot {
  HandlePool::Lease handle;
  std::optional<BatchRequest> request;
  TransferPlan plan;
  std::unique_ptr<Exchange> exchange;
  bool attached = false;  // added to the multi handle
  int hops = 0;           // redirects followed for the request
};

// The multi handle in libcurl's socket mode over one epoll set: only the sockets that are ready are
// handed to libcurl, so the cost of a wake-up does not grow with the number of transfers. An
// eventfd in the set lets another thread wake the wait.
class SocketLoop {
 public:
  using Clock = std::chrono::steady_clock;

  static core::Result<std::unique_ptr<SocketLoop>, std::string> create() {
    std::unique_ptr<SocketLoop> loop(new SocketLoop());
    loop->epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (loop->epoll_ < 0) return core::fail(core::os_error_text(errno));
    loop->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (loop->wake_ < 0) return core::fail(core::os_error_text(errno));
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = loop->wake_;
    if (::epoll_ctl(loop->epoll_, EPOLL_CTL_ADD, loop->wake_, &event) != 0) return core::fail(core::os_error_text(errno));
    loop->multi_ = curl_multi_init();
    if (loop->multi_ == nullptr) return core::fail(std::string(curl_easy_strerror(CURLE_FAILED_INIT)));
    const bool set = curl_multi_setopt(loop->multi_, CURLMOPT_SOCKETFUNCTION, &SocketLoop::on_socket) == CURLM_OK &&
                     curl_multi_setopt(loop->multi_, CURLMOPT_SOCKETDATA, static_cast<void*>(loop.get())) == CURLM_OK &&
                     curl_multi_setopt(loop->multi_, CURLMOPT_TIMERFUNCTION, &SocketLoop::on_timer) == CURLM_OK &&
                     curl_multi_setopt(loop->multi_, CURLMOPT_TIMERDATA, static_cast<void*>(loop.get())) == CURLM_OK;
    if (!set) return core::fail(std::string(curl_easy_strerror(CURLE_FAILED_INIT)));
    return loop;
  }
  ~SocketLoop() {
    for (Slot* slot : attached_) curl_multi_remove_handle(multi_, slot->handle->easy());
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    if (wake_ >= 0) ::close(wake_);
    if (epoll_ >= 0) ::close(epoll_);
  }
  SocketLoop(const SocketLoop&) = delete;
  SocketLoop& operator=(const SocketLoop&) = delete;

  CURLMcode attach(Slot& slot) {
    const CURLMcode code = curl_multi_add_handle(multi_, slot.handle->easy());
    if (code == CURLM_OK) {
      slot.attached = true;
      attached_.push_back(&slot);
    }
    return code;
  }
  void detach(Slot& slot) {
    if (!slot.attached) return;
    curl_multi_remove_handle(multi_, slot.handle->easy());
    slot.attached = false;
    std::erase(attached_, &slot);
  }
  std::size_t running() const { return attached_.size(); }

  // From any thread: ends the current wait at once.
  void wake() const {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  // Waits for ready sockets or libcurl's next timeout (at most kMaxWaitMs) and lets libcurl act
  // on them.
  core::Result<void, Error> step() {
    int wait = kMaxWaitMs;
    if (deadline_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
      wait = static_cast<int>(std::clamp<long long>(left, 0, kMaxWaitMs));
    }
    std::array<epoll_event, 64> events{};
    const int ready = wait == 0 ? 0 : ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), wait);
    if (ready < 0 && errno != EINTR) return core::fail(Error{ErrorKind::Transport, core::os_error_text(errno)});
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_) {
        std::uint64_t count = 0;
        (void)!::read(wake_, &count, sizeof count);
        continue;
      }
      int flags = 0;
      if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) flags |= CURL_CSELECT_IN;
      if (events[i].events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
      if (events[i].events & EPOLLERR) flags |= CURL_CSELECT_ERR;
      if (auto acted = act(fd, flags); !acted) return acted;
    }
    if (deadline_ && *deadline_ <= Clock::now()) {
      deadline_.reset();
      return act(CURL_SOCKET_TIMEOUT, 0);
    }
    return {};
  }

  // The next transfer that ended: its slot and libcurl's result.
  std::optional<std::pair<Slot*, CURLcode>> next_done() {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      void* owner = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
      return std::pair{static_cast<Slot*>(owner), message->data.result};
    }
    return std::nullopt;
  }

 private:
  SocketLoop() = default;

  core::Result<void, Error> act(curl_socket_t socket, int flags) {
    int still_running = 0;
    if (auto mc = curl_multi_socket_action(multi_, socket, flags, &still_running); mc != CURLM_OK) {
      return core::fail(Error{ErrorKind::Transport, curl_multi_strerror(mc)});
    }
    return {};
  }

  static int on_socket(CURL*, curl_socket_t socket, int what, void* user, void* socket_data) noexcept {
    auto& self = *static_cast<SocketLoop*>(user);
    if (what == CURL_POLL_REMOVE) {
      (void)::epoll_ctl(self.epoll_, EPOLL_CTL_DEL, socket, nullptr);
      curl_multi_assign(self.multi_, socket, nullptr);
      return 0;
    }
    epoll_event event{};
    event.data.fd = socket;
    if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) event.events |= EPOLLIN;
    if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) event.events |= EPOLLOUT;
    // libcurl's per-socket pointer marks sockets already in the set.
    const bool known = socket_data != nullptr;
    if (::epoll_ctl(self.epoll_, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, socket, &event) != 0) {
      if (!known || errno != ENOENT || ::epoll_ctl(self.epoll_, EPOLL_CTL_ADD, socket, &event) != 0) return -1;
    }
    if (!known) curl_multi_assign(self.multi_, socket, &self);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) noexcept {
    auto& self = *static_cast<SocketLoop*>(user);
    if (timeout_ms < 0) {
      self.deadline_.reset();
    } else {
      self.deadline_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    return 0;
  }

  CURLM* multi_ = nullptr;
  int epoll_ = -1;
  int wake_ = -1;
  std::optional<Clock::time_point> deadline_;  // when libcurl wants to be called without a ready socket
  std::vector<Slot*> attached_;
};

core::Result<ResponseHead, Error> head_of(core::Result<TransferOutcome, Error> outcome) {
  if (!outcome) return core::fail(std::move(outcome).error());
  return std::move(outcome->head);
}

}  // namespace

core::Result<void, Error> run_batch(HandlePool& pool, std::size_t parallel, const PlanFor& plan_for,
                                    const NextRequest& next, const RequestDone& done,
                                    const runtime::CancellationToken* cancel) {
  // The slots outlive the loop: it detaches their handles before they go back to the pool.
  std::vector<std::unique_ptr<Slot>> slots;
  std::vector<Slot*> idle;
  for (std::size_t i = 0; i < std::max<std::size_t>(parallel, 1); ++i) {
    slots.push_back(std::make_unique<Slot>(Slot{pool.take(), std::nullopt, {}, nullptr, false, 0}));
    if (!slots.back()->handle) return core::fail(Error{ErrorKind::InvalidRequest, curl_easy_strerror(CURLE_FAILED_INIT)});
    idle.push_back(slots.back().get());
  }
  auto created = SocketLoop::create();
  if (!created) return core::fail(Error{ErrorKind::InvalidRequest, created.error()});
  SocketLoop& loop = **created;
  WakeOnCancel wake([&loop] { loop.wake(); }, cancel);
  const auto stopped = [cancel] { return cancel != nullptr && cancel->is_cancelled(); };
  bool exhausted = false;
  bool halted = false;  // `done` answered false

  // Ends a slot's request with `outcome` and frees the slot; false when the batch is to stop.
  auto conclude = [&](Slot& slot, core::Result<ResponseHead, Error> outcome) {
    slot.exchange.reset();
    BatchRequest request = std::move(*slot.request);
    slot.request.reset();
    idle.push_back(&slot);
    return done(request, std::move(outcome));
  };
  // Starts the slot's transfer of its plan; false when the batch is to stop.
  auto start = [&](Slot& slot) {
    CURL* easy = slot.handle->easy();
    // Over TLS the handshake tells at once whether a connection multiplexes; over plain HTTP
    // libcurl would only learn it from a first answer, which a slow server can hold back.
    slot.plan.wait_for_multiplexing = is_https_url(slot.plan.url);
    slot.exchange = std::make_unique<Exchange>(easy, slot.plan, slot.request->on_head, slot.request->on_chunk);
    if (auto prepared = slot.exchange->prepare(); !prepared) return conclude(slot, core::fail(std::move(prepared).error()));
    curl_easy_setopt(easy, CURLOPT_PRIVATE, static_cast<void*>(&slot));
    if (auto mc = loop.attach(slot); mc != CURLM_OK) {
      slot.exchange->fail_with(Error{ErrorKind::Transport, curl_multi_strerror(mc)});
      return conclude(slot, head_of(slot.exchange->finish(CURLE_FAILED_INIT)));
    }
    return true;
  };
  // Starts requests on idle slots while there are both.
  auto fill = [&] {
    while (!exhausted && !halted && !idle.empty()) {
      std::optional<BatchRequest> request = next();
      if (!request) {
        exhausted = true;
        return;
      }
      Slot& slot = *idle.back();
      idle.pop_back();
      slot.request = std::move(request);
      slot.hops = 0;
      if (slot.request->request.redirects == Redirects::FollowIf) {
        halted = !conclude(slot, core::fail(Error{ErrorKind::InvalidRequest, kSelectiveRedirectText}));
        continue;
      }
      auto plan = plan_for(slot.request->request);
      if (!plan) {
        halted = !conclude(slot, core::fail(std::move(plan).error()));
        continue;
      }
      slot.plan = std::move(plan).value();
      halted = !start(slot);
    }
  };
  // A transfer ended: the request's outcome, or its next hop.
  auto ended = [&](Slot& slot, CURLcode result) {
    auto outcome = slot.exchange->finish(result);
    if (!outcome || !outcome->redirect_url) return conclude(slot, head_of(std::move(outcome)));
    if (auto followed = follow_redirect(slot.plan, slot.request->request, slot.hops, outcome->head.status,
                                        *outcome->redirect_url);
        !followed) {
      return conclude(slot, core::fail(std::move(followed).error()));
    }
    ++slot.hops;
    return start(slot);
  };

  fill();
  while (!halted && (loop.running() > 0 || !exhausted)) {
    if (stopped()) break;
    if (auto stepped = loop.step(); !stepped) return stepped;
    while (!halted) {
      auto done_now = loop.next_done();
      if (!done_now) break;
      Slot& slot = *done_now->first;
      loop.detach(slot);
      halted = !ended(slot, done_now->second);
    }
    fill();
  }
  if (halted || stopped()) return core::fail(Error{ErrorKind::Cancelled, kCancelledText});
  return {};
}

}  // namespace http::detail
