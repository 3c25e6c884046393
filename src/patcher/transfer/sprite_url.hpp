// Where a sprite is fetched from: the catalog's `file` below the module's base URL, resolved with
// the URL parser so that a name holding a space, '?', '#' or '%' names that file and no query,
// fragment or escape.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/url/url.hpp"

namespace patcher {

// The base URL as a folder: its trailing slashes stand for one. The parser's text on failure.
core::Result<core::url::Url, std::string> sprite_base(std::string_view base_url);

// The URL of `file` (a relative name, '/' between its folders) below `base`.
std::string sprite_url(const core::url::Url& base, std::string_view file);

}  // namespace patcher
