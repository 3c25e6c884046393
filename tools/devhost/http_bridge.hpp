// `serve --http`: the interface and the command bridge over loopback HTTP, for browsers and tests.
//
//   GET  /            the interface's index.html (and its assets below /)
//   POST /invoke      {"cmd": NAME, "args": {...}} -> {"ok": RESULT} | {"error": "TEXT"}
//   GET  /events      Server-Sent Events: "event: NAME" / "data: JSON" per broadcast event
//
// /invoke and /events need the session token (header X-Talvex-Token or ?token=). The server binds
// 127.0.0.1 only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace devhost {

using InvokeFn = std::function<void(const std::string& cmd, const core::Json& args,
                                    std::function<void(core::Result<core::Json, std::string>)> reply)>;

struct StaticFile {
  std::string content_type;
  std::string body;
};
// Finds the interface file for a request path ("/" is the index page); nullopt is a 404.
using AssetLookup = std::function<std::optional<StaticFile>(const std::string& path)>;

// Files of a folder: only plain relative names below it are served, nothing climbs out.
AssetLookup folder_assets(std::filesystem::path dir);

class HttpBridge {
 public:
  HttpBridge(AssetLookup assets, std::string token, InvokeFn invoke);
  ~HttpBridge();

  // Binds 127.0.0.1:port (0 = any free port) and serves on a thread of its own.
  core::Result<std::uint16_t, std::string> start(std::uint16_t port);
  // Sends one event to every connected /events stream.
  void broadcast(const std::string& event, const core::Json& payload);
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace devhost
