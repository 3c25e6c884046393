// The content proxy: `fetch_cms_json` fetches a news or patch-notes document for the interface
// through the shared HTTP client, only from trusted hosts and within a bounded time, and hands the
// body back as text without looking at it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/app.hpp"
#include "core/result.hpp"
#include "core/url/url.hpp"
#include "http/client.hpp"
#include "runtime/runtime.hpp"

namespace commands::content_proxy {

inline constexpr std::chrono::milliseconds kDefaultTimeout{3500};
inline constexpr std::chrono::milliseconds kMinTimeout{500};
inline constexpr std::chrono::milliseconds kMaxTimeout{15000};
// The most of an answer's body that is read; a longer one fails the request.
inline constexpr std::size_t kMaxBodyBytes = 4u << 20;

// host is already ASCII lower-cased. Loopback: "localhost", "127.0.0.1", "::1", "[::1]".
bool is_loopback_host(std::string_view host);
// host is already ASCII lower-cased: one of the two build-time domains or a sub-domain of one.
bool is_allowed_cms_remote_host(std::string_view host);

// The trimmed text parsed as an absolute URL, accepted when it is http to a loopback host or
// https to a loopback or allowed host, without credentials. Otherwise the error text.
core::Result<core::url::Url, std::string> validate_cms_url(std::string_view text);

// timeoutMs clamped to [500, 15000]; 3500 when not given.
std::chrono::milliseconds effective_timeout(std::optional<std::uint64_t> timeout_ms);

// One GET with "Accept: application/json"; the whole exchange, redirects included, ends within
// the effective timeout. Redirects are followed only to URLs validate_cms_url accepts. The result
// is the body (at most kMaxBodyBytes) decoded with the response's charset (UTF-8 when none), or the
// error text.
runtime::Task<core::Result<std::string, std::string>> fetch_cms_json_with_client(
    runtime::Runtime& runtime, http::Client& client, std::string url, std::optional<std::uint64_t> timeout_ms);

// Registers `fetch_cms_json` (arguments `url`, optional `timeoutMs`) on the shared client.
void register_content_proxy_commands(Dispatcher& dispatcher, AppContext& app);

}  // namespace commands::content_proxy
