// The launcher's web view: the embedded interface served from memory at app://main, the bridge
// the interface calls ("bridge" script message handler answering with a Promise), the navigation
// policy, and the permissions the embedded origin gets (notifications, clipboard).
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "core/json.hpp"
#include "platform/assets.hpp"
#include "platform/gtk/main_queue.hpp"

namespace platform::gtk {

struct WebViewOptions {
  const AssetTable* assets = nullptr;
  std::filesystem::path storage_dir;  // local storage and IndexedDB live below it
  std::filesystem::path cache_dir;    // the caches; empty: storage_dir/cache
  bool sandbox = true;
  bool developer_extras = false;  // the web inspector
  GdkRGBA background{};
  std::vector<std::string> document_start_scripts;
};

// Called on the main thread. `reply` may be called later, from any thread, exactly once.
using InvokeHandler = std::function<void(const std::string& name, const core::Json& args, commands::Reply reply)>;

struct WebViewHooks {
  MainQueue* queue = nullptr;
  WebKitWebView* view = nullptr;  // set by create_web_view
  InvokeHandler invoke;
  std::function<void(const std::string& url)> open_external;
};

// Builds the view; `hooks` must outlive it. The returned widget reference is floating.
WebKitWebView* create_web_view(const WebViewOptions& options, WebViewHooks* hooks);

// Runs a script in the page's main world (fire and forget).
void run_script(WebKitWebView* view, const std::string& script);

// The script that hands one event to the page's listeners.
std::string event_script(std::string_view name, const core::Json& payload);

}  // namespace platform::gtk
