// Reads the content of one zip entry. Deflated entries are inflated with ISA-L from the raw
// compressed bytes, stored ones are passed through; both are checked against the entry's CRC-32
// and size from the central directory when they end. Any other method, and encrypted entries, go
// through libzip's own decoders, which check the CRC as well.
#pragma once

#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/result.hpp"

struct inflate_state;

namespace patcher {

class ZipEntryReader {
 public:
  // Error texts are libzip's ("No password provided", "Compression method not supported", ...).
  static core::Result<std::unique_ptr<ZipEntryReader>, std::string> open(zip_t* archive, zip_uint64_t index);
  ~ZipEntryReader();
  ZipEntryReader(const ZipEntryReader&) = delete;
  ZipEntryReader& operator=(const ZipEntryReader&) = delete;

  // Up to `size` bytes of content into `out`; 0 at the end, once the checks have passed.
  core::Result<std::size_t, std::string> read(char* out, std::size_t size);

 private:
  enum class Mode { Libzip, Stored, Deflated };
  ZipEntryReader(zip_file_t* file, Mode mode, std::uint64_t size, std::uint32_t crc);
  core::Result<std::size_t, std::string> read_deflated(char* out, std::size_t size);
  core::Result<std::size_t, std::string> finish_checked();

  zip_file_t* file_;
  Mode mode_;
  std::uint64_t expected_size_;
  std::uint32_t expected_crc_;
  std::uint64_t produced_ = 0;
  std::uint32_t crc_ = 0;
  bool input_done_ = false;
  std::unique_ptr<inflate_state> state_;
  std::unique_ptr<unsigned char[]> in_;  // compressed bytes, not cleared before use
  std::size_t in_size_ = 0;
};

}  // namespace patcher
