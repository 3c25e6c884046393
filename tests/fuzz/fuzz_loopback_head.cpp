// Feeds arbitrary bytes to the redirect receiver's request-head handling in read-sized pieces and
// checks the answer it would send.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth/loopback/request_head.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using auth::loopback::HeadBuffer;
  // The first byte picks the piece size, so the fuzzer also explores heads split across reads.
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % auth::loopback::kReadChunkSize;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  HeadBuffer buffer;
  HeadBuffer::State state = HeadBuffer::State::NeedMore;
  while (!input.empty() && state == HeadBuffer::State::NeedMore) {
    const std::string_view chunk = input.substr(0, piece);
    input.remove_prefix(chunk.size());
    state = buffer.append(chunk);
  }
  check(buffer.bytes().size() <= auth::loopback::kMaxHeadSize);
  if (state == HeadBuffer::State::NeedMore) return 0;  // the peer would have closed or timed out

  const auto answer = state == HeadBuffer::State::TooLarge
                          ? auth::loopback::head_too_large_answer()
                          : auth::loopback::answer_request_head(buffer.bytes(), "fuzz-state");
  const std::string response =
      auth::loopback::format_http_response(answer.status_line, answer.content_type, answer.body);
  const std::string length = "\r\nContent-Length: " + std::to_string(answer.body.size()) + "\r\n";
  check(response.find(length) != std::string::npos);
  check(response.ends_with(answer.body));
  // A code is reported exactly when the browser is told the sign-in completed.
  if (answer.outcome && *answer.outcome) check(answer.status_line == "200 OK");
  if (answer.status_line == "200 OK") check(answer.outcome && *answer.outcome);
  return 0;
}
