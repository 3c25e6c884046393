#include "commands/content_proxy.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <algorithm>
#include <array>
#include <memory>

#include "core/text.hpp"
#include "talvex/build_settings.hpp"

namespace commands::content_proxy {
namespace {

constexpr std::array<std::string_view, 4> kLoopbackHosts = {"localhost", "127.0.0.1", "::1", "[::1]"};

// The character before the suffix must be a dot. For the domain "example.com", "cms.example.com"
// passes because host[15 - 11 - 1] is '.', while "notexample.com" fails because host[14 - 11 - 1]
// is 't'. An empty domain is refused first, since every string ends with the empty string and a
// host with a trailing dot would then match.
bool is_domain_or_subdomain(std::string_view host, std::string_view domain) {
  if (domain.empty()) return false;
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

// The Encoding Standard reads these labels as windows-1252; ICU would take them literally.
std::string converter_name(const std::optional<std::string>& charset) {
  if (!charset || charset->empty()) return "UTF-8";
  constexpr std::array<std::string_view, 8> kWindows1252Labels = {
      "ascii", "us-ascii", "iso-8859-1", "iso8859-1", "iso_8859-1", "latin1", "l1", "cp1252"};
  if (std::find(kWindows1252Labels.begin(), kWindows1252Labels.end(), *charset) != kWindows1252Labels.end()) {
    return "windows-1252";
  }
  return *charset;
}

// Every undecodable sequence becomes U+FFFD (ICU would write U+001A for some legacy charsets).
void write_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                       UConverterCallbackReason reason, UErrorCode* status) {
  // Only unassigned, illegal and irregular input gets past this line. Clearing the status
  // afterwards marks the error as handled; left set, it would end the conversion at the first bad
  // sequence.
  if (reason > UCNV_IRREGULAR) return;  // reset, close and clone notifications
  *status = U_ZERO_ERROR;
  static const UChar kReplacement = 0xFFFD;
  ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, status);
}

struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

Converter open_converter(const std::string& name) {
  UErrorCode status = U_ZERO_ERROR;
  Converter converter(ucnv_open(name.c_str(), &status));
  if (U_FAILURE(status)) return nullptr;
  return converter;
}

// The body as UTF-8. A charset ICU does not know is read as UTF-8, like a missing one.
core::Result<std::string, std::string> decode_body(std::string_view bytes, const std::optional<std::string>& charset) {
  Converter source = open_converter(converter_name(charset));
  // Covers a charset name ICU cannot open, so an odd response header does not make the fetch fail.
  if (!source) source = open_converter("UTF-8");
  Converter target = open_converter("UTF-8");
  if (!source || !target) return core::fail("cannot open a character set converter");
  UErrorCode status = U_ZERO_ERROR;
  ucnv_setToUCallBack(source.get(), write_replacement, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return core::fail(std::string(u_errorName(status)));

  std::string text;
  text.reserve(bytes.size());
  std::array<char, 64 * 1024> chunk{};
  std::array<UChar, 4096> pivot{};
  // ICU converts through UTF-16, held in the pivot buffer. Both pivot pointers live outside the
  // loop because decoded text that did not fit into the chunk may still wait between them for the
  // next pass.
  UChar* pivot_source = pivot.data();
  UChar* pivot_target = pivot.data();
  const char* input = bytes.data();
  // Reset is true only on the first pass; resetting later would drop the converter state carried
  // between passes. Flush is true throughout because the whole body is already in memory. A
  // 150,000-byte ASCII body takes three passes: 65,536, 65,536 and 18,928 bytes.
  for (bool reset = true;; reset = false) {
    char* output = chunk.data();
    status = U_ZERO_ERROR;
    ucnv_convertEx(target.get(), source.get(), &output, chunk.data() + chunk.size(), &input, bytes.data() + bytes.size(),
                   pivot.data(), &pivot_source, &pivot_target, pivot.data() + pivot.size(), reset, true, &status);
    // Appended before the status is examined, because a pass that ends in overflow has still
    // filled the chunk with valid output.
    text.append(chunk.data(), static_cast<std::size_t>(output - chunk.data()));
    if (status == U_BUFFER_OVERFLOW_ERROR) continue;
    if (U_FAILURE(status)) return core::fail(std::string(u_errorName(status)));
    return text;
  }
}

std::string body_too_large_text() {
  return "CMS response is larger than " + std::to_string(kMaxBodyBytes) + " bytes";
}

std::string timed_out_message(std::chrono::milliseconds timeout) {
  return "CMS request timed out after " + std::to_string(timeout.count()) + "ms";
}

runtime::Task<CommandResult> fetch_cms_json_command(AppContext& app, Args args) {
  auto body = co_await fetch_cms_json_with_client(app.runtime, *app.http, args.string("url").value_or(""),
                                                  args.unsigned_integer("timeoutMs"));
  if (!body) co_return core::fail(std::move(body).error());
  co_return Json(std::move(*body));
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  return std::find(kLoopbackHosts.begin(), kLoopbackHosts.end(), host) != kLoopbackHosts.end();
}

bool is_allowed_cms_remote_host(std::string_view host) {
  return is_domain_or_subdomain(host, talvex::settings::kCmsProductDomain) ||
         is_domain_or_subdomain(host, talvex::settings::kCmsCompanyDomain);
}

core::Result<core::url::Url, std::string> validate_cms_url(std::string_view text) {
  auto url = core::url::parse(core::trim(text));
  if (!url) return core::fail("Invalid CMS URL: " + std::string(core::url::describe(url.error())));
  if (url->includes_credentials()) return core::fail("CMS URL must not contain embedded userinfo credentials");
  // The lines below dereference the host, so a URL without one has to leave here.
  if (!url->host || url->host->empty()) return core::fail("CMS URL must include a host");
  // The host checks compare bytes exactly, so they need the lower-cased copy; the error text keeps
  // the host as parsed.
  const std::string host = core::ascii_lower(*url->host);
  const bool loopback = is_loopback_host(host);
  const bool allowed = (url->scheme == "http" && loopback) ||
                       (url->scheme == "https" && (loopback || is_allowed_cms_remote_host(host)));
  if (!allowed) {
    return core::fail("CMS URL host '" + *url->host + "' with scheme '" + url->scheme + "' is not allowed");
  }
  return std::move(url).value();
}

std::chrono::milliseconds effective_timeout(std::optional<std::uint64_t> timeout_ms) {
  if (!timeout_ms) return kDefaultTimeout;
  // Clamping happens on the unsigned value, before the conversion to signed milliseconds, so a
  // huge number cannot turn negative. For example, 0 gives 500 and 60000 gives 15000.
  const auto clamped = std::clamp<std::uint64_t>(*timeout_ms, kMinTimeout.count(), kMaxTimeout.count());
  return std::chrono::milliseconds(clamped);
}

runtime::Task<core::Result<std::string, std::string>> fetch_cms_json_with_client(
    runtime::Runtime& runtime, http::Client& client, std::string url_text, std::optional<std::uint64_t> timeout_ms) {
  auto url = validate_cms_url(url_text);
  if (!url) co_return core::fail(std::move(url).error());
  const std::chrono::milliseconds timeout = effective_timeout(timeout_ms);

  http::Request request;
  request.url = url->href();
  request.headers = {{"Accept", "application/json"}};
  request.total_timeout = timeout;
  request.redirects = http::Redirects::FollowIf;
  request.allow_redirect = [](const std::string& next_url) -> core::Result<void, std::string> {
    auto checked = validate_cms_url(next_url);
    if (!checked) return core::fail("CMS redirect to '" + next_url + "' refused: " + checked.error());
    return {};
  };

  // The request's total timeout bounds the whole exchange, redirect hops included.
  std::string body;
  auto head = co_await client.stream(
      runtime, std::move(request),
      [](const http::ResponseHead& response) -> core::Result<void, std::string> {
        // Refusing the head ends the transfer before the body is read.
        if (!response.success()) return core::fail("CMS request failed with HTTP " + response.status_line());
        if (response.content_length && *response.content_length > kMaxBodyBytes) return core::fail(body_too_large_text());
        return {};
      },
      [&body](std::string_view chunk) -> core::Result<void, std::string> {
        if (chunk.size() > kMaxBodyBytes - body.size()) return core::fail(body_too_large_text());
        body.append(chunk);
        return {};
      });
  if (!head) {
    const http::Error& error = head.error();
    if (error.kind == http::ErrorKind::Timeout) {
      co_return core::fail(timed_out_message(timeout));
    }
    co_return core::fail(error.message);
  }
  co_return decode_body(body, head->charset);
}

void register_content_proxy_commands(Dispatcher& dispatcher, AppContext& app) {
  dispatcher.add_async("fetch_cms_json", {{"url", ArgType::String, true}, {"timeoutMs", ArgType::UnsignedInteger}},
                       [&app](Args args) { return fetch_cms_json_command(app, std::move(args)); });
}

}  // namespace commands::content_proxy
