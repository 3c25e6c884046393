// Status-line and header parsing on raw lines, including forms the local server cannot send.
#include "http/head_parser.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace http::detail {
namespace {

// Each call builds its own parser, so no case can inherit state from the one before it.
ResponseHead parse(const std::vector<std::string>& lines) {
  HeadParser parser;
  for (const auto& line : lines) parser.feed(line);
  return parser.finish();
}

TEST(HeadParser, StatusLineForms) {
  struct Case {
    std::string line;
    long status;
    std::string status_line;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 404 Not Found\r\n", 404, "404 Not Found"},
      // HTTP/2 sends no reason phrase: a known status gets its registered one.
      {"HTTP/2 200\r\n", 200, "200 OK"},
      {"HTTP/2 404\r\n", 404, "404 Not Found"},
      {"HTTP/2 299\r\n", 299, "299"},
      {"HTTP/1.1 200 \r\n", 200, "200"},
      {"HTTP/1.0 503 Service  Unavailable\r\n", 503, "503 Service  Unavailable"},
      {"HTTP/1.1 299 Fine, thanks\n", 299, "299 Fine, thanks"},
  };
  for (const auto& c : cases) {
    const auto head = parse({c.line, "\r\n"});
    EXPECT_EQ(head.status, c.status) << c.line;
    EXPECT_EQ(head.status_line(), c.status_line) << c.line;
  }
}

TEST(HeadParser, NewStatusLineStartsAFreshHead) {
  HeadParser parser;
  // Three heads arrive on one parser, as for an interim answer, a followed redirect and the final
  // response. Location belongs to the 302 and must not leak into the 200.
  for (const char* line : {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 302 Found\r\n", "Location: /x\r\n",
                           "\r\n", "HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n", "\r\n"}) {
    parser.feed(line);
  }
  const auto head = parser.finish();
  EXPECT_EQ(head.status_line(), "200 OK");
  EXPECT_FALSE(head.header("Location"));
  EXPECT_EQ(head.content_length, 5u);
  EXPECT_TRUE(parser.complete());
}

TEST(HeadParser, FieldsAreTrimmedFoldedAndFoundWithoutCase) {
  // The line starting with a tab continues X-Long, so "first" and "second" join with one space.
  // X-Trailer comes after the blank line that ends the head and is ignored.
  const auto head = parse({"HTTP/1.1 200 OK\r\n", "X-Long:  first\r\n", "\t second\r\n", "content-TYPE:text/html\r\n",
                           "\r\n", "X-Trailer: ignored\r\n"});
  EXPECT_EQ(head.header("x-long"), "first second");
  EXPECT_EQ(head.content_type, "text/html");
  EXPECT_FALSE(head.header("X-Trailer"));
  EXPECT_FALSE(head.header("Missing"));
}

TEST(HeadParser, ContentLengthOnlyWhenStatedAndNotChunked) {
  EXPECT_EQ(parse({"HTTP/1.1 200 OK\r\n", "Content-Length: 0\r\n", "\r\n"}).content_length, 0u);
  EXPECT_FALSE(parse({"HTTP/1.1 200 OK\r\n", "\r\n"}).content_length);
  EXPECT_FALSE(
      parse({"HTTP/1.1 200 OK\r\n", "Content-Length: 10\r\n", "Transfer-Encoding: chunked\r\n", "\r\n"}).content_length);
  // The whole value has to be a number: reading only the leading digits would report 1 here.
  EXPECT_FALSE(parse({"HTTP/1.1 200 OK\r\n", "Content-Length: 1x\r\n", "\r\n"}).content_length);
  // A negative value must not wrap to a huge unsigned length.
  EXPECT_FALSE(parse({"HTTP/1.1 200 OK\r\n", "Content-Length: -1\r\n", "\r\n"}).content_length);
}

TEST(HeadParser, CharsetParameter) {
  struct Case {
    std::string content_type;
    std::optional<std::string> charset;
  };
  // The value is lowercased and loses its quotes, and the parameter name matches without case but
  // only as a whole, so xcharset does not count. An empty value is the same as none.
  const std::vector<Case> cases = {
      {"text/html; charset=UTF-8", "utf-8"},
      {"application/json;charset=\"ISO-8859-1\"", "iso-8859-1"},
      {"text/plain; format=flowed; CHARSET=Windows-1252 ", "windows-1252"},
      {"text/plain", std::nullopt},
      {"text/plain; charset=", std::nullopt},
      {"text/plain; xcharset=utf-8", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(charset_of(c.content_type), c.charset) << c.content_type;
}

}  // namespace
}  // namespace http::detail
