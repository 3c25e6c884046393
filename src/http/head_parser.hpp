// Builds the ResponseHead of the current response from the raw header lines libcurl hands over.
// libcurl reports the headers of every response of a transfer (1xx, redirects it follows, the final
// one) one line at a time and gives no reason phrase, so the status line is parsed here; a new
// status line starts a new head.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.hpp"

namespace http::detail {

class HeadParser {
 public:
  enum class Line { Status, Field, End, Other };

  // One header line including its line break. Returns what the line was.
  Line feed(std::string_view line);

  // True once the blank line after the current response's fields has been seen.
  bool complete() const { return complete_; }
  long status() const { return head_.status; }
  // The current head with the derived fields (length, type, charset) filled in.
  ResponseHead finish() const;

 private:
  ResponseHead head_;
  bool complete_ = false;
};

// The charset parameter of a Content-Type value, lower-cased (quotes removed).
std::optional<std::string> charset_of(std::string_view content_type);
// A Content-Length value of digits only; anything else counts as not stated.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

}  // namespace http::detail
