// Inflates a gzip file with ISA-L's igzip, several times faster than zlib on this kind of CPU.
// Every member's header, CRC-32 and length (ISIZE) are checked. After a member, the gzip magic
// starts another one, zero bytes up to the end of the file are padding and are ignored, and any
// other byte is an error: nothing outside a checked member ever reaches the reader.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

struct inflate_state;

namespace patcher {

class GzipInflater {
 public:
  static constexpr std::size_t kDefaultReadSize = 256 * 1024;
  static constexpr std::size_t kOutputSize = 512 * 1024;

  // Takes ownership of the open descriptor. `read_size` is how much one read asks for.
  explicit GzipInflater(int fd, std::size_t read_size = kDefaultReadSize);
  ~GzipInflater();
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;

  // Up to one output buffer of inflated bytes; an empty view at the end; an error text on failure.
  // The view stays valid until the next call.
  core::Result<std::string_view, std::string> next();

  // Reads and checks whatever the consumer left unread, to the end of the file.
  core::Status drain();

 private:
  enum class Between { Member, Magic, Padding, Done };

  core::Status fill();
  core::Status after_member();

  int fd_;
  std::unique_ptr<inflate_state> state_;
  std::vector<unsigned char> in_;
  std::vector<unsigned char> out_;
  Between phase_ = Between::Member;
  bool eof_ = false;
  bool started_ = false;
};

}  // namespace patcher
