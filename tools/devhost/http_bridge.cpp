/*
 * Serves a front end over HTTP on the loopback address: static files through the asset lookup,
 * commands posted to /invoke, and a server-sent event stream on /events. One thread runs the
 * io_context, and each connection is a coroutine on it that reads a request, answers it and loops.
 * Calls from other threads come in through channels: a command's callback fills a one-slot
 * channel, and broadcast() feeds one channel per open event stream. Call start() first; stop(),
 * which the destructor also calls, closes the streams and joins the thread.
 */
#include "tools/devhost/http_bridge.hpp"

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <list>
#include <mutex>
#include <thread>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "runtime/sync.hpp"

namespace devhost {
namespace {

using asio::ip::tcp;
using core::Json;

constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 8 * 1024 * 1024;

struct HttpRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // without '?'
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Names are compared without regard to ASCII case and the first match wins. A missing header and
  // an empty one both give an empty string.
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (core::iequals_ascii(k, name)) return v;
    }
    return {};
  }
  // Returns the raw text after the equals sign, without percent-decoding, so it suits values that
  // need no escaping. A name without "=" is passed over.
  std::string query_param(std::string_view name) const {
    std::string_view rest = query;
    while (!rest.empty()) {
      const auto amp = rest.find('&');
      const std::string_view pair = rest.substr(0, amp);
      const auto eq = pair.find('=');
      if (pair.substr(0, eq) == name && eq != std::string_view::npos) return std::string(pair.substr(eq + 1));
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
    return {};
  }
};

std::string content_type_for(const std::filesystem::path& path) {
  const std::string ext = path.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".ico") return "image/x-icon";
  return "application/octet-stream";
}

std::string response(int status, std::string_view reason, std::string_view type, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  out += "Content-Type: " + std::string(type) + "\r\n";
  // Counted in bytes. The connection stays open for further requests, so this is how the client
  // finds the end of the body.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n\r\n";
  out += body;
  return out;
}

// Constant-time comparison: the token must not leak through timing.
bool same_token(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differing bits accumulate in diff and the loop never exits early, so its running time depends
  // on the length and not on where the first mismatch is.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

AssetLookup folder_assets(std::filesystem::path dir) {
  // The lookup owns its copy of the folder path and keeps no file contents, so each request reads
  // the file again.
  return [dir = std::move(dir)](const std::string& path) -> std::optional<StaticFile> {
    const std::string relative = path == "/" ? "index.html" : path.substr(1);
    if (relative.empty() || relative.find("..") != std::string::npos || relative.find('\\') != std::string::npos) {
      return std::nullopt;
    }
    const auto file = dir / relative;
    auto body = core::read_file(file);
    if (!body) return std::nullopt;
    return StaticFile{content_type_for(file), std::move(body).value()};
  };
}

struct HttpBridge::Impl {
  AssetLookup assets;
  std::string token;
  InvokeFn invoke;
  // Declared before the acceptor, which refers to it and so has to be destroyed first.
  asio::io_context io;
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;
  std::mutex subscribers_mutex;
  // Shared between the io thread and callers of broadcast(), so touch it only under
  // subscribers_mutex. The shared pointers let a stream keep its channel while it waits without
  // the lock.
  std::list<std::shared_ptr<runtime::Channel<std::string>>> subscribers;

  bool authorised(const HttpRequest& req) const {
    std::string given = req.header("X-Talvex-Token");
    // The query parameter is needed for /events, because a browser's EventSource cannot set custom
    // headers.
    if (given.empty()) given = req.query_param("token");
    return same_token(given, token);
  }

  // Returns nullopt on a closed connection, a malformed request line or an oversized request, and
  // the caller then drops the connection without an answer. The buffer belongs to the connection:
  // bytes beyond this request stay in it for the next call.
  asio::awaitable<std::optional<HttpRequest>> read_request(tcp::socket& socket, std::string& buffer) {
    // With as_tuple, a failed read arrives as an error code in the result instead of an exception.
    // This local hides the member token, so the secret is not reachable by that name here.
    auto token = asio::experimental::as_tuple(asio::use_awaitable);
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      // Tested before each read, so the buffer can pass the limit by up to one chunk of 8192
      // bytes.
      if (buffer.size() > kMaxHead) co_return std::nullopt;
      char chunk[8192];
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), token);
      if (ec) co_return std::nullopt;
      buffer.append(chunk, n);
    }
    HttpRequest req;
    std::string_view head(buffer.data(), head_end);
    const auto line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    const auto sp1 = line.find(' ');
    // If no first space was found, sp1 + 1 wraps round to 0. The check below rejects that case
    // before the positions are used.
    const auto sp2 = line.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) co_return std::nullopt;
    req.method = std::string(line.substr(0, sp1));
    std::string target(line.substr(sp1 + 1, sp2 - sp1 - 1));
    const auto q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    // The head ends before the blank line, so a request without headers has no line break in it at
    // all.
    std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    while (!rest.empty()) {
      const auto end = rest.find("\r\n");
      std::string_view h = rest.substr(0, end);
      const auto colon = h.find(':');
      if (colon != std::string_view::npos) {
        req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(core::trim(h.substr(colon + 1))));
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 2);
    }
    // head, line and rest are views into the buffer, so everything needed must have been copied
    // into req before this erase.
    buffer.erase(0, head_end + 4);
    std::size_t length = 0;
    if (auto cl = req.header("Content-Length"); !cl.empty()) length = std::strtoull(cl.c_str(), nullptr, 10);
    // Decided from the announced length, before the rest of the body is read.
    if (length > kMaxBody) co_return std::nullopt;
    // Part of the body may have arrived with the head. With a length of 10 and 4 bytes already
    // here, reading goes on until at least 10 are present.
    while (buffer.size() < length) {
      char chunk[8192];
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), token);
      if (ec) co_return std::nullopt;
      buffer.append(chunk, n);
    }
    req.body = buffer.substr(0, length);
    buffer.erase(0, length);
    co_return req;
  }

  asio::awaitable<std::string> answer_invoke(const HttpRequest& req) {
    auto parsed = core::parse_json(req.body);
    if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
      co_return response(400, "Bad Request", "application/json", R"({"error":"bad request"})");
    }
    const std::string cmd = (*parsed)["cmd"].get<std::string>();
    const Json args = parsed->contains("args") ? (*parsed)["args"] : Json::object();
    // The command answers on another thread; hand the answer back through a channel.
    auto answer = std::make_shared<runtime::Channel<core::Result<Json, std::string>>>(1);
    invoke(cmd, args, [answer](core::Result<Json, std::string> result) { answer->try_send(std::move(result)); });
    // Suspends only this coroutine, so the io thread goes on serving other connections while the
    // command runs.
    auto result = co_await answer->receive();
    Json body = Json::object();
    if (result && result->ok()) {
      body["ok"] = result->value();
    } else {
      body["error"] = result ? result->error() : std::string("no answer");
    }
    // A command that fails still gets status 200, with its message under "error". Status 400 is
    // kept for requests that are not a valid command object.
    co_return response(200, "OK", "application/json", core::to_json_compact(body));
  }

  asio::awaitable<void> stream_events(tcp::socket& socket) {
    auto channel = std::make_shared<runtime::Channel<std::string>>(4096);
    {
      std::lock_guard lock(subscribers_mutex);
      // Registered before the response head is sent, so events broadcast in the meantime wait in
      // the channel instead of being missed.
      subscribers.push_back(channel);
    }
    auto token = asio::experimental::as_tuple(asio::use_awaitable);
    // There is no Content-Length because the stream has no fixed end. The line starting with a
    // colon is a comment in the event stream format and raises no event in the page.
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "Connection: keep-alive\r\n\r\n: connected\n\n";
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(head), token);
    // Ends when a write fails or when stop() closes the channel. A client that has left is noticed
    // only at the next write.
    while (!ec) {
      auto message = co_await channel->receive();
      if (!message) break;
      std::tie(ec, n) = co_await asio::async_write(socket, asio::buffer(*message), token);
    }
    std::lock_guard lock(subscribers_mutex);
    subscribers.remove(channel);
  }

  std::string serve_file(const std::string& path) {
    auto file = assets(path);
    if (!file) return response(404, "Not Found", "text/plain", "not found");
    return response(200, "OK", file->content_type, file->body);
  }

  // Answers the requests of one connection strictly in turn. Owning the socket by value, the
  // coroutine closes it whenever it returns.
  asio::awaitable<void> serve(tcp::socket socket) {
    std::string buffer;
    auto token = asio::experimental::as_tuple(asio::use_awaitable);
    for (;;) {
      auto req = co_await read_request(socket, buffer);
      if (!req) co_return;
      std::string out;
      if (req->path == "/events" && req->method == "GET") {
        if (!authorised(*req)) {
          out = response(403, "Forbidden", "text/plain", "forbidden");
        } else {
          co_await stream_events(socket);
          // The stream has used up the connection, so there is no going back to reading requests.
          co_return;
        }
      } else if (req->path == "/invoke") {
        if (req->method != "POST") {
          out = response(405, "Method Not Allowed", "text/plain", "method not allowed");
        } else if (!authorised(*req)) {
          out = response(403, "Forbidden", "text/plain", "forbidden");
        } else {
          out = co_await answer_invoke(*req);
        }
      } else if (req->method == "GET") {
        out = serve_file(req->path);
      } else {
        // Also reached by a POST to /events, since the first branch accepts only GET.
        out = response(405, "Method Not Allowed", "text/plain", "method not allowed");
      }
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(out), token);
      if (ec) co_return;
    }
  }

  asio::awaitable<void> accept_loop() {
    auto token = asio::experimental::as_tuple(asio::use_awaitable);
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(token);
      if (ec) co_return;
      // Each connection gets its own coroutine, so a slow client does not delay the next accept.
      // They all share one thread, though, so nothing in them may block for long.
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

HttpBridge::HttpBridge(AssetLookup assets, std::string token, InvokeFn invoke)
    : impl_(std::make_unique<Impl>()) {
  impl_->assets = std::move(assets);
  impl_->token = std::move(token);
  impl_->invoke = std::move(invoke);
}

HttpBridge::~HttpBridge() { stop(); }

// Port 0 lets the system pick a free port, which is why the bound port is returned. On failure no
// thread is started, and stop() then has nothing to do.
core::Result<std::uint16_t, std::string> HttpBridge::start(std::uint16_t port) {
  std::error_code ec;
  impl_->acceptor.emplace(impl_->io);
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  impl_->acceptor->open(endpoint.protocol(), ec);
  // Each step runs only if the ones before it succeeded, so ec keeps the first error.
  if (!ec) impl_->acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl_->acceptor->bind(endpoint, ec);
  if (!ec) impl_->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return core::fail(ec.message());
  const auto bound = impl_->acceptor->local_endpoint().port();
  // Queued before the thread starts, because run() returns at once when the io_context has no
  // work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
  return bound;
}

void HttpBridge::broadcast(const std::string& event, const Json& payload) {
  const std::string message = "event: " + event + "\ndata: " + core::to_json_compact(payload) + "\n\n";
  std::lock_guard lock(impl_->subscribers_mutex);
  // The result of try_send is ignored, so a stream that cannot take the message does not hold up
  // the caller or the other streams.
  for (auto& channel : impl_->subscribers) channel->try_send(message);
}

void HttpBridge::stop() {
  // Makes a second call harmless, such as the destructor's after an explicit stop().
  if (!impl_->thread.joinable()) return;
  {
    // Held only for this block: a stream that is ending takes the same mutex on the io thread, so
    // keeping it across the join could deadlock.
    std::lock_guard lock(impl_->subscribers_mutex);
    for (auto& channel : impl_->subscribers) channel->close();
  }
  // Must come before the join, as the waiting accept would otherwise keep run() from returning.
  // Since the thread is joined here, stop() must not be called from the io thread itself.
  impl_->io.stop();
  impl_->thread.join();
}

}  // namespace devhost
