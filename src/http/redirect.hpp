// What the client sends and where a redirect leads, both through the URL parser: libcurl only ever
// gets the serialised form of a URL that the checks have seen, so that it cannot read a different
// host out of the same text (a backslash before '@', for one).
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"
#include "http/client.hpp"
#include "http/transfer.hpp"

namespace http::detail {

// The URL as it goes out: parsed as an absolute URL and serialised, its fragment dropped.
core::Result<std::string, Error> outgoing_url(std::string_view text);

// The URL a Location value names, resolved against the URL that answered, as it goes out.
core::Result<std::string, Error> redirect_target(std::string_view base, std::string_view location);

// The checks of one more hop to `next` after `hops` hops: the hop limit, https to https only, the
// request's own check for Redirects::FollowIf. When they pass, the plan becomes the next hop's:
// the method changed as the status asks, credentials dropped when the origin changes.
core::Result<void, Error> follow_redirect(TransferPlan& plan, const Request& request, int hops, long status,
                                          const std::string& next);

}  // namespace http::detail
