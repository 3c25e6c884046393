// Files embedded in the executable at build time (the interface: index.html, one script bundle,
// one style sheet), served to the web view from memory.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

struct Asset {
  std::string_view path;  // "/index.html", "/assets/app.js"
  std::string_view mime;  // "text/html", "text/javascript", ...
  const unsigned char* data;
  std::size_t size;
  std::string_view bytes() const { return {reinterpret_cast<const char*>(data), size}; }
};

struct AssetTable {
  const Asset* entries;
  std::size_t count;

  // Exact path lookup; "/" means "/index.html".
  const Asset* find(std::string_view path) const {
    if (path == "/") path = "/index.html";
    for (std::size_t i = 0; i < count; ++i) {
      if (entries[i].path == path) return &entries[i];
    }
    return nullptr;
  }
};

}  // namespace platform
