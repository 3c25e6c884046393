/*
 * Performs blocking HTTP requests through libcurl, encodes and hashes the values those requests
 * carry, and runs a small server that catches one redirect. Both public request functions go
 * through perform, which gives each call its own curl handle and lets two callbacks fill the reply
 * while the transfer runs. The receiver binds its socket in the constructor, so the port is known
 * before a worker thread starts waiting for a client. That thread delivers the request target
 * through a future, and the destructor waits for the thread before it closes the socket.
 */
#include "http_probe.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace stack_test {
namespace {

// libcurl may call this many times for one response, so the bytes are appended. Returning a count
// other than size * count would make libcurl abort the transfer.
size_t append_body(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// libcurl passes one header line per call. "Content-Length: 12\r\n" is stored as "content-length"
// with the value "12"; the status line has no colon and is skipped. A repeated header keeps its
// last value.
size_t append_header(char* data, size_t size, size_t count, void* out) {
  const std::string line(data, size * count);
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    // For a blank value find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole string
    // is erased.
    value.erase(value.find_last_not_of(" \t\r\n") + 1);
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  return size * count;
}

// A null post_body means GET; a pointer to an empty string still sends a POST.
HttpReply perform(const std::string& url, const std::string* post_body,
                  const std::vector<std::string>& headers) {
  HttpReply reply;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return reply;
  curl_slist* list = nullptr;
  for (const auto& header : headers) list = curl_slist_append(list, header.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 15L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  if (post_body != nullptr) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps this pointer instead of copying the body, so the string has to outlive
    // curl_easy_perform. The explicit size below lets the body contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post_body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(post_body->size()));
  }
  // HTTP errors such as 404 also count as CURLE_OK here, so their status is recorded. Status stays
  // 0 only when the transfer itself fails, and the body may then hold a partial answer.
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  // The handle refers to this list during the transfer, so it is freed only afterwards.
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return reply;
}

}  // namespace

HttpReply http_get(const std::string& url, const std::vector<std::string>& headers) {
  return perform(url, nullptr, headers);
}

HttpReply http_post(const std::string& url, const std::string& body,
                    const std::vector<std::string>& headers) {
  return perform(url, &body, headers);
}

// Keeps the order of the fields and any duplicates. The pair "a b" and "c&d" becomes a%20b=c%26d,
// with spaces as %20 and not as plus signs.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    char* n = curl_easy_escape(nullptr, name.c_str(), static_cast<int>(name.size()));
    char* v = curl_easy_escape(nullptr, value.c_str(), static_cast<int>(value.size()));
    out += (out.empty() ? "" : "&") + std::string(n) + "=" + v;
    curl_free(n);
    curl_free(v);
  }
  return out;
}

std::string sha256(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string sha256_hex(const std::string& data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Reading each char as unsigned keeps the table index in 0 to 15; byte 0xAF yields "af".
  for (const unsigned char byte : sha256(data)) {
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

std::string base64url(const std::string& data) {
  // EVP_EncodeBlock also writes a terminating zero, hence the extra byte. For 32 input bytes the
  // buffer is 4 * 11 + 1 = 45, the call returns 44, and dropping one '=' leaves 43 characters.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

std::string base64_decode(const std::string& text) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (const char c : text) {
    int value = 0;
    if (c >= 'A' && c <= 'Z')
      value = c - 'A';
    else if (c >= 'a' && c <= 'z')
      value = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      value = c - '0' + 52;
    else if (c == '+' || c == '-')
      value = 62;
    else if (c == '/' || c == '_')
      value = 63;
    else
      continue;  // padding and line breaks
    // Each character adds six bits, and a byte leaves as soon as eight are waiting. "TQ==" gives
    // 19 and 16, so the buffer is 1232 with 12 bits; shifting by 4 yields 77, 'M', and the 4 spare
    // bits are dropped. Older bits fall off the top of the unsigned buffer harmlessly.
    buffer = (buffer << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

LoopbackReceiver::LoopbackReceiver(std::string reply) {
  socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The address has port 0, so the kernel picks a free one and getsockname reads it back. On
  // failure port() stays 0 and the deferred future still yields an empty string.
  if (bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(socket_, 4) != 0 ||
      getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    target_ = std::async(std::launch::deferred, [] { return std::string(); });
    return;
  }
  port_ = ntohs(address.sin_port);
  // The lambda owns copies of the descriptor number and the reply, so the thread touches no member
  // of the object.
  target_ = std::async(std::launch::async, [fd = socket_, reply = std::move(reply)] {
    pollfd waiting{fd, POLLIN, 0};
    // Without a client within 20 seconds the future yields an empty string, so a caller of get()
    // is not left waiting for a connection.
    if (poll(&waiting, 1, 20000) != 1) return std::string();
    const int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return std::string();
    std::string request;
    char buffer[2048];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = read(client, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(reply.size()) +
        "\r\nConnection: close\r\n\r\n" + reply;
    (void)!write(client, answer.data(), answer.size());
    close(client);
    // In "GET /cb HTTP/1.1" the spaces are at 3 and 7, so the target is the 3 characters from
    // index 4.
    const auto first_space = request.find(' ');
    const auto second_space = request.find(' ', first_space + 1);
    if (first_space == std::string::npos || second_space == std::string::npos) return std::string();
    return request.substr(first_space + 1, second_space - first_space - 1);
  });
}

LoopbackReceiver::~LoopbackReceiver() {
  if (socket_ >= 0) {
    // On Linux this wakes a thread still in poll, and its accept4 then fails. Closing comes after
    // the wait, so the descriptor number cannot be reused while the thread still holds it.
    shutdown(socket_, SHUT_RDWR);
    if (target_.valid()) target_.wait();
    close(socket_);
  }
}

}  // namespace stack_test
