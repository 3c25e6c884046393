#include "scripted_provider.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "../../support/loopback_listener.hpp"
#include "core/crypto.hpp"

namespace talvex::testing {
namespace {

// Decodes form encoding: "a+b%21" becomes "a b!". A '%' with fewer than two characters after it is
// kept as it stands.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Splits on '&' and '=' before decoding, so an encoded "%26" inside a value does not end the pair.
// "a=1&b" gives a="1" and b=""; when a name repeats, the last value wins.
std::map<std::string, std::string> parse_form(std::string_view body) {
  std::map<std::string, std::string> form;
  while (!body.empty()) {
    const auto amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    const auto eq = pair.find('=');
    form[percent_decode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1));
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
  }
  return form;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a client that hung
    // up into a false return instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

ScriptedProvider::ScriptedProvider(Script script) : script_(std::move(script)) {
  const auto listening = test_support::listen_on_loopback(16);
  listener_ = listening.fd;
  if (listener_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error("scripted provider: cannot listen on 127.0.0.1");
  }
  port_ = listening.port();
  // Started last, because serve() reads listener_ and wake_ at once.
  thread_ = std::thread([this] { serve(); });
}

ScriptedProvider::~ScriptedProvider() {
  [[maybe_unused]] auto woken = ::write(wake_[1], "x", 1);
  thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::vector<RecordedRequest> ScriptedProvider::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ScriptedProvider::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before the listener, so a stop request wins over a connection that is still waiting.
    if (fds[1].revents != 0) return;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    answer(connection);
    ::close(connection);
  }
}

// One request per connection (every answer says Connection: close).
void ScriptedProvider::answer(int connection) {
  // Limits a single recv to 5 s, so a silent client cannot hold the one server thread, and with it
  // the destructor's join, for good.
  timeval timeout{5, 0};
  ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string data;
  char buffer[4096];
  std::size_t head_end = std::string::npos;
  std::size_t content_length = 0;
  for (;;) {
    if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
      const std::string head = data.substr(0, head_end);
      // The leading line break keeps the match at the start of a header line. stoul then skips the
      // blank and stops at the line's end.
      for (const char* name : {"\r\nContent-Length:", "\r\ncontent-length:"}) {
        if (const auto at = head.find(name); at != std::string::npos) {
          content_length = std::stoul(head.substr(at + std::char_traits<char>::length(name)));
        }
      }
    }
    // The 4 is the blank line's "\r\n\r\n": with head_end 100 and a 20-byte body, 124 bytes must
    // have arrived.
    if (head_end != std::string::npos && data.size() >= head_end + 4 + content_length) break;
    const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
    // A client that closes, fails or times out before its request is complete is neither recorded
    // nor answered.
    if (n <= 0) return;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  RecordedRequest request;
  const std::string line = data.substr(0, data.find("\r\n"));
  request.method = line.substr(0, line.find(' '));
  // The target lies between the first and the last space: in "POST /token?x=1 HTTP/1.1" these are
  // at 4 and 15, which leaves 10 characters.
  const std::string target = line.substr(request.method.size() + 1, line.rfind(' ') - request.method.size() - 1);
  request.path = target.substr(0, target.find('?'));
  request.form = parse_form(std::string_view(data).substr(head_end + 4, content_length));
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }

  // Called on the server thread with mutex_ released, so a script may itself call requests(),
  // which already holds this request.
  const ScriptedReply reply = script_(request);
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\nContent-Type: application/json\r\n";
  if (reply.stream_bytes == 0) {
    send_all(connection, head + "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" +
                             reply.body);
    return;
  }
  if (!send_all(connection, head + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n")) return;
  auto chunk = [](std::string_view piece) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    return std::string(size) + std::string(piece) + "\r\n";
  };
  const std::string filler = chunk(std::string(64 * 1024, 'x'));
  std::uint64_t sent = 0;
  // An empty body must be skipped, since a chunk of size 0 would end the stream.
  bool open = reply.body.empty() || send_all(connection, chunk(reply.body));
  // Filler goes out in whole 64 KiB chunks, so the total is rounded up: a stream_bytes of 100000
  // sends 131072. The count leaves out `body` and a chunk that failed part way.
  while (open && sent < reply.stream_bytes) {
    open = send_all(connection, filler);
    if (open) sent += 64 * 1024;
  }
  if (open) send_all(connection, "0\r\n\r\n");
  {
    std::lock_guard lock(mutex_);
    streamed_ = sent;
  }
  stream_ended_.notify_all();
}

std::optional<std::uint64_t> ScriptedProvider::wait_for_stream_end() {
  std::unique_lock lock(mutex_);
  stream_ended_.wait_for(lock, std::chrono::seconds(10), [this] { return streamed_.has_value(); });
  // Taking the value also clears it, so the next call waits for another stream.
  return std::exchange(streamed_, std::nullopt);
}

std::string unsigned_jwt(const std::string& claims) {
  return core::base64url_encode(R"({"alg":"RS256","typ":"JWT"})") + "." + core::base64url_encode(claims) + ".c2ln";
}

}  // namespace talvex::testing
