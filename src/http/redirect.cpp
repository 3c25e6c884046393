#include "http/redirect.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "core/url/url.hpp"

namespace http::detail {
namespace {

std::string without_fragment(core::url::Url url) {
  url.fragment.reset();
  return url.href();
}

bool same_origin(const std::string& a, const std::string& b) {
  auto ua = core::url::parse(a);
  auto ub = core::url::parse(b);
  return ua && ub && ua->origin() == ub->origin();
}

// Credentials set by the caller stay with the origin they were meant for.
void drop_credentials(std::vector<std::string>& lines) {
  std::erase_if(lines, [](const std::string& line) {
    return core::starts_with_ascii_ci(line, "Authorization:") || core::starts_with_ascii_ci(line, "Authorization;") ||
           core::starts_with_ascii_ci(line, "Cookie:") || core::starts_with_ascii_ci(line, "Cookie;");
  });
}

}  // namespace

core::Result<std::string, Error> outgoing_url(std::string_view text) {
  auto url = core::url::parse(text);
  if (!url) return core::fail(Error{ErrorKind::InvalidRequest, "invalid URL: " + std::string(core::url::describe(url.error()))});
  return without_fragment(std::move(url).value());
}

core::Result<std::string, Error> redirect_target(std::string_view base, std::string_view location) {
  auto base_url = core::url::parse(base);
  if (!base_url) return core::fail(Error{ErrorKind::InvalidRequest, "invalid URL: " + std::string(core::url::describe(base_url.error()))});
  auto url = core::url::parse(core::trim(location), *base_url);
  if (!url) {
    return core::fail(Error{ErrorKind::RedirectRefused,
                            "redirect to an invalid URL refused: " + std::string(core::url::describe(url.error()))});
  }
  return without_fragment(std::move(url).value());
}

core::Result<void, Error> follow_redirect(TransferPlan& plan, const Request& request, int hops, long status,
                                          const std::string& next) {
  if (hops >= kMaxRedirects) {
    // The words libcurl uses when it follows redirects itself.
    return core::fail(Error{ErrorKind::Transport, "Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed"});
  }
  if (plan.https_only_redirects && !is_https_url(next)) {
    return core::fail(Error{ErrorKind::RedirectRefused, insecure_redirect_text(next)});
  }
  if (request.redirects == Redirects::FollowIf) {
    if (auto allowed = request.allow_redirect(next); !allowed) {
      return core::fail(Error{ErrorKind::RedirectRefused, allowed.error()});
    }
  }
  // 303 turns every method but HEAD into GET; 301 and 302 turn POST into GET.
  if ((status == 303 && plan.method != "HEAD") || ((status == 301 || status == 302) && plan.method == "POST")) {
    plan.method = "GET";
    plan.body = nullptr;
  }
  if (!same_origin(plan.url, next)) drop_credentials(plan.header_lines);
  plan.url = next;
  return {};
}

}  // namespace http::detail
