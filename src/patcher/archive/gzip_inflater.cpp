#include "patcher/archive/gzip_inflater.hpp"

#include <isa-l/igzip_lib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/fs.hpp"

namespace patcher {
namespace {

using core::fail;

constexpr unsigned char kMagic0 = 0x1f;
constexpr unsigned char kMagic1 = 0x8b;

std::string inflate_error_text(int rc) {
  switch (rc) {
    case ISAL_INVALID_BLOCK: return "invalid deflate block";
    case ISAL_INVALID_SYMBOL: return "invalid deflate code";
    case ISAL_INVALID_LOOKBACK: return "invalid distance too far back";
    case ISAL_INVALID_WRAPPER: return "incorrect gzip header";
    case ISAL_UNSUPPORTED_METHOD: return "unsupported gzip compression method";
    case ISAL_INCORRECT_CHECKSUM: return "gzip CRC-32 or length check failed";
    default: return "gzip decoding failed (" + std::to_string(rc) + ")";
  }
}

void start_member(inflate_state& state) {
  isal_inflate_reset(&state);
  state.crc_flag = ISAL_GZIP;  // parse the header, check CRC-32 and ISIZE of the trailer
}

}  // namespace

GzipInflater::GzipInflater(int fd, std::size_t read_size)
    : fd_(fd), state_(std::make_unique<inflate_state>()), in_(std::max<std::size_t>(read_size, 2)), out_(kOutputSize) {
  isal_inflate_init(state_.get());
  state_->crc_flag = ISAL_GZIP;
  state_->next_in = in_.data();
  state_->avail_in = 0;
}

GzipInflater::~GzipInflater() { ::close(fd_); }

core::Status GzipInflater::fill() {
  // Keep what igzip has not consumed yet at the front, then read behind it.
  const std::size_t kept = state_->avail_in;
  if (kept > 0 && state_->next_in != in_.data()) std::memmove(in_.data(), state_->next_in, kept);
  state_->next_in = in_.data();
  if (kept == in_.size()) return fail(std::string("gzip decoder made no progress"));
  for (;;) {
    const ssize_t n = ::read(fd_, in_.data() + kept, in_.size() - kept);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(core::os_error_text(errno));
    }
    if (n == 0) eof_ = true;
    state_->avail_in = static_cast<std::uint32_t>(kept + static_cast<std::size_t>(n));
    return {};
  }
}

// Decides what follows a complete member: another member, zero padding, or the end.
core::Status GzipInflater::after_member() {
  if (phase_ == Between::Magic) {
    while (state_->avail_in < 2 && !eof_) {
      if (auto filled = fill(); !filled) return filled;
    }
    const unsigned char* p = state_->next_in;
    if (state_->avail_in == 0) {
      phase_ = Between::Done;
      return {};
    }
    if (state_->avail_in >= 2 && p[0] == kMagic0 && p[1] == kMagic1) {
      start_member(*state_);
      phase_ = Between::Member;
      return {};
    }
    if (p[0] != 0) return fail(std::string("trailing garbage after gzip data"));
    phase_ = Between::Padding;
  }
  for (;;) {
    const unsigned char* p = state_->next_in;
    if (std::any_of(p, p + state_->avail_in, [](unsigned char c) { return c != 0; })) {
      return fail(std::string("trailing garbage after gzip data"));
    }
    state_->next_in += state_->avail_in;
    state_->avail_in = 0;
    if (eof_) {
      phase_ = Between::Done;
      return {};
    }
    if (auto filled = fill(); !filled) return filled;
  }
}

core::Result<std::string_view, std::string> GzipInflater::next() {
  for (;;) {
    if (phase_ == Between::Done) return std::string_view();
    if (phase_ != Between::Member) {
      if (auto decided = after_member(); !decided) return fail(std::move(decided).error());
      continue;
    }
    if (state_->avail_in == 0 && !eof_) {
      if (auto filled = fill(); !filled) return fail(std::move(filled).error());
    }
    if (!started_ && state_->avail_in == 0) return fail(std::string("truncated gzip input"));
    started_ = true;
    const std::uint32_t in_before = state_->avail_in;
    state_->next_out = out_.data();
    state_->avail_out = static_cast<std::uint32_t>(out_.size());
    const int rc = isal_inflate(state_.get());
    if (rc != ISAL_DECOMP_OK) return fail(inflate_error_text(rc));
    const std::size_t produced = out_.size() - state_->avail_out;
    if (state_->block_state == ISAL_BLOCK_FINISH) phase_ = Between::Magic;
    if (produced > 0) return std::string_view(reinterpret_cast<const char*>(out_.data()), produced);
    if (phase_ == Between::Member && state_->avail_in == in_before) {
      // No progress: igzip waits for more input than there is.
      if (eof_) return fail(std::string("truncated gzip input"));
      if (auto filled = fill(); !filled) return fail(std::move(filled).error());
    }
  }
}

core::Status GzipInflater::drain() {
  for (;;) {
    auto chunk = next();
    if (!chunk) return fail(std::move(chunk).error());
    if (chunk->empty()) return {};
  }
}

}  // namespace patcher
