#include "patcher/archive/zip_entry_reader.hpp"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstdint>

namespace patcher {
namespace {

using core::fail;

constexpr std::size_t kCompressedRead = 256 * 1024;

// libzip's own texts for the same faults, so both paths fail alike.
const std::string kCrcError = "CRC error";
const std::string kInconsistent = "Zip archive inconsistent";
const std::string kInvalidData = "Compressed data invalid";

// Each thread keeps one decoder state for its next entry: allocating (and the allocator clearing
// and returning) ~100 KiB for each of thousands of small entries costs more than inflating them.
// isal_inflate_init sets everything the decoder reads.
std::unique_ptr<inflate_state>& spare_state() {
  thread_local std::unique_ptr<inflate_state> spare;
  return spare;
}

std::unique_ptr<inflate_state> take_spare_state() {
  if (auto& spare = spare_state()) return std::move(spare);
  return std::unique_ptr<inflate_state>(new inflate_state);
}

}  // namespace

core::Result<std::unique_ptr<ZipEntryReader>, std::string> ZipEntryReader::open(zip_t* archive, zip_uint64_t index) {
  zip_stat_t st;
  zip_stat_init(&st);
  constexpr zip_uint64_t kNeeded = ZIP_STAT_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
  const bool known = zip_stat_index(archive, index, 0, &st) == 0 && (st.valid & kNeeded) == kNeeded &&
                     st.encryption_method == ZIP_EM_NONE;
  Mode mode = Mode::Libzip;
  if (known && st.comp_method == ZIP_CM_STORE) mode = Mode::Stored;
  if (known && st.comp_method == ZIP_CM_DEFLATE) mode = Mode::Deflated;
  zip_file_t* file = zip_fopen_index(archive, index, mode == Mode::Libzip ? 0 : ZIP_FL_COMPRESSED);
  if (file == nullptr) return fail(std::string(zip_strerror(archive)));
  auto reader = std::unique_ptr<ZipEntryReader>(new ZipEntryReader(file, mode, st.size, st.crc));
  if (mode == Mode::Deflated) {
    const zip_uint64_t compressed = (st.valid & ZIP_STAT_COMP_SIZE) != 0 ? st.comp_size : kCompressedRead;
    reader->in_size_ = static_cast<std::size_t>(std::min<zip_uint64_t>(compressed + 1, kCompressedRead));
    reader->in_.reset(new unsigned char[reader->in_size_]);
  }
  return reader;
}

ZipEntryReader::ZipEntryReader(zip_file_t* file, Mode mode, std::uint64_t size, std::uint32_t crc)
    : file_(file), mode_(mode), expected_size_(size), expected_crc_(crc) {
  if (mode_ != Mode::Deflated) return;
  state_ = take_spare_state();
  isal_inflate_init(state_.get());
  state_->crc_flag = ISAL_GZIP_NO_HDR;  // raw deflate; state->crc is the CRC-32 of the output
  state_->avail_in = 0;
}

ZipEntryReader::~ZipEntryReader() {
  zip_fclose(file_);
  if (state_) spare_state() = std::move(state_);
}

core::Result<std::size_t, std::string> ZipEntryReader::finish_checked() {
  if (produced_ != expected_size_) return fail(kInconsistent);
  if (crc_ != expected_crc_) return fail(kCrcError);
  return std::size_t{0};
}

core::Result<std::size_t, std::string> ZipEntryReader::read(char* out, std::size_t size) {
  if (mode_ == Mode::Deflated) return read_deflated(out, size);
  const zip_int64_t n = zip_fread(file_, out, size);
  if (n < 0) return fail(std::string(zip_file_strerror(file_)));
  if (mode_ == Mode::Libzip) return static_cast<std::size_t>(n);
  if (n == 0) return finish_checked();
  produced_ += static_cast<std::uint64_t>(n);
  if (produced_ > expected_size_) return fail(kInconsistent);
  crc_ = crc32_gzip_refl(crc_, reinterpret_cast<const unsigned char*>(out), static_cast<std::uint64_t>(n));
  return static_cast<std::size_t>(n);
}

core::Result<std::size_t, std::string> ZipEntryReader::read_deflated(char* out, std::size_t size) {
  for (;;) {
    if (state_->block_state == ISAL_BLOCK_FINISH) {
      crc_ = state_->crc;
      return finish_checked();
    }
    if (state_->avail_in == 0 && !input_done_) {
      const zip_int64_t n = zip_fread(file_, in_.get(), in_size_);
      if (n < 0) return fail(std::string(zip_file_strerror(file_)));
      input_done_ = n == 0;
      state_->next_in = in_.get();
      state_->avail_in = static_cast<std::uint32_t>(n);
    }
    const std::uint32_t in_before = state_->avail_in;
    state_->next_out = reinterpret_cast<unsigned char*>(out);
    state_->avail_out = static_cast<std::uint32_t>(std::min<std::size_t>(size, UINT32_MAX));
    if (isal_inflate(state_.get()) != ISAL_DECOMP_OK) return fail(kInvalidData);
    const std::size_t produced = reinterpret_cast<char*>(state_->next_out) - out;
    produced_ += produced;
    if (produced_ > expected_size_) return fail(kInconsistent);
    if (produced > 0) return produced;
    // Nothing came out and nothing went in: the compressed data ends before the stream does.
    if (state_->block_state != ISAL_BLOCK_FINISH && state_->avail_in == in_before && (input_done_ || in_before > 0)) {
      return fail(kInvalidData);
    }
  }
}

}  // namespace patcher
