// The toolkit's floor for bench/shell: a bare GTK window with one WebKitGTK view, set up as the
// launcher's (1024 × 680, software rendering, no DMA-BUF renderer, the web process sandbox, the
// document-viewer cache model, a persistent data folder, the app:// scheme serving from memory,
// a "bridge" message handler) and nothing else: no back end, runtime or log.
//   BARE_PAGE=interface   the launcher's embedded interface (every bridge call fails: no back end)
//   BARE_PAGE=tiny        a page of a few bytes that only starts its script and paints a block
//   BARE_PROBE=<file>     where the first-script and first-paint marks are written
#include <gtk/gtk.h>
#include <time.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/assets.hpp"
#include "page_probe.hpp"

const platform::AssetTable& talvex_interface_assets();

namespace {

constexpr std::string_view kTinyPage =
    "<!doctype html><html><body style=\"margin:0;background:#0a0c10\">"
    "<div style=\"width:200px;height:100px;background:#2e8b57\"></div>"
    "<script>window.__talvex = {emit() {}};</script></body></html>";

bool g_interface = false;
std::string g_probe;

long long monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void finish(WebKitURISchemeRequest* request, const void* data, std::size_t size, const char* mime, int status) {
  GInputStream* body = g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, mime);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(body);
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const std::string_view wanted = path && *path ? path : "/";
  if (!g_interface) {
    if (wanted == "/" || wanted == "/index.html") {
      finish(request, kTinyPage.data(), kTinyPage.size(), "text/html; charset=utf-8", 200);
    } else {
      finish(request, "", 0, "text/plain", 404);
    }
    return;
  }
  const platform::Asset* asset = talvex_interface_assets().find(wanted);
  if (!asset) {
    finish(request, "", 0, "text/plain", 404);
    return;
  }
  finish(request, asset->data, asset->size, std::string(asset->mime).c_str(), 200);
}

gboolean on_bridge(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  char* text = jsc_value_to_string(value);
  const std::string message = text ? text : "";
  g_free(text);
  if (message.find("\"probe_mark\"") != std::string::npos) {
    for (const char* name : {"first_script", "first_paint"}) {
      if (message.find(name) != std::string::npos && !g_probe.empty()) {
        std::ofstream(g_probe, std::ios::app) << name << ' ' << monotonic_ns() << '\n';
      }
    }
    JSCValue* null = jsc_value_new_null(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, null);
    g_object_unref(null);
    return TRUE;
  }
  webkit_script_message_reply_return_error_message(reply, "no back end in the bare window");
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  const char* page = std::getenv("BARE_PAGE");
  g_interface = !page || std::strcmp(page, "tiny") != 0;
  if (const char* probe = std::getenv("BARE_PROBE")) g_probe = probe;
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  gtk_init(&argc, &argv);

  const std::string base = std::string(g_get_user_data_dir()) + "/talvex-bare-window";
  const std::string data = base + "/data";
  const std::string cache = base + "/cache";
  WebKitWebsiteDataManager* manager = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
      WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, "app", serve, nullptr, nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bridge", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::bridge", G_CALLBACK(on_bridge), nullptr);
  WebKitUserScript* probe = webkit_user_script_new(test_support::kPageProbeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, probe);
  webkit_user_script_unref(probe);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                            "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(context);
  const GdkRGBA background{10 / 255.0, 12 / 255.0, 16 / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &background);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1024, 680);
  gtk_window_set_title(GTK_WINDOW(window), "bare window");
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, "app://main/index.html");
  gtk_main();
  return 0;
}
