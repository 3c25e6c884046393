#include "platform/gtk/web_view.hpp"

#include <memory>

#include "platform/navigation.hpp"

namespace platform::gtk {
namespace {

const AssetTable* g_assets = nullptr;  // the one table the app:// scheme serves

// A reply to one bridge call, answered on the main thread.
class PendingReply {
 public:
  // Takes its own references because the answer may come long after the signal handler has
  // returned.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // An error rejects the promise the page got from its call; a value resolves it. The result
  // travels as JSON text, which the page's own script context turns into a value.
  void answer(const commands::CommandResult& result) {
    if (!result) {
      webkit_script_message_reply_return_error_message(reply_, result.error().c_str());
      return;
    }
    const auto text = core::to_json_compact(*result);
    JSCValue* value = jsc_value_new_from_json(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

void refuse(WebKitScriptMessageReply* reply, const char* message) {
  webkit_script_message_reply_return_error_message(reply, message);
}

// TRUE tells WebKit that the reply is taken care of, now or later, so it is returned on the
// refusals too. The page's address is checked before anything of the message is read.
gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* hooks = static_cast<WebViewHooks*>(data);
  // Only the embedded interface may call the back end.
  const char* page = hooks->view ? webkit_web_view_get_uri(hooks->view) : nullptr;
  if (!page || !is_embedded_uri(page)) {
    refuse(reply, "bridge refused: the page is not the launcher interface");
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    refuse(reply, "invalid bridge message: expected JSON text");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  auto message = core::parse_json(text);
  g_free(text);
  if (!message || !message->is_object() || !message->contains("cmd") || !(*message)["cmd"].is_string()) {
    refuse(reply, "invalid bridge message: expected {\"cmd\": NAME, \"args\": {...}}");
    return TRUE;
  }
  const auto name = (*message)["cmd"].get<std::string>();
  // Missing arguments reach the handler as JSON null, not as an empty object.
  const core::Json args = message->contains("args") ? (*message)["args"] : core::Json(nullptr);

  // The callback has to be copyable, so its copies share one holder. The first call moves the
  // reply out of it, and a later call finds it empty and returns, so a message is answered at most
  // once.
  auto holder = std::make_shared<std::unique_ptr<PendingReply>>(
      std::make_unique<PendingReply>(reply, jsc_value_get_context(value)));
  MainQueue* queue = hooks->queue;
  hooks->invoke(name, args, [holder, queue](commands::CommandResult result) {
    // Turned into a shared_ptr because the work posted below is stored in a std::function, which
    // needs a copyable lambda.
    std::shared_ptr<PendingReply> pending = std::move(*holder);
    if (!pending) return;
    if (MainQueue::on_main_thread()) {
      pending->answer(result);
    } else {
      queue->post([pending, result = std::move(result)] { pending->answer(result); });
    }
  });
  return TRUE;
}

// A URI without an embedded path, a missing table and an unknown path all end in the same 404
// answer.
void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const auto path = embedded_path(uri ? uri : "");
  const Asset* asset = path && g_assets ? g_assets->find(*path) : nullptr;
  if (!asset) {
    static const char kNotFound[] = "not found";
    // The size is reduced by one to leave out the terminating zero. The stream does not copy the
    // text, which is why it is static.
    GInputStream* body = g_memory_input_stream_new_from_data(kNotFound, sizeof kNotFound - 1, nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, sizeof kNotFound - 1);
    webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(body);
    return;
  }
  // The stream reads the asset's bytes in place and has no function to free them, so they must
  // stay valid until WebKit has read them.
  GInputStream* body = g_memory_input_stream_new_from_data(asset->data, static_cast<gssize>(asset->size), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, static_cast<gint64>(asset->size));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  // The copy into a std::string supplies the terminating zero that a string_view does not promise.
  webkit_uri_scheme_response_set_content_type(response, std::string(asset->mime).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(body);
}

void apply_verdict(NavigationVerdict verdict, const char* uri, WebViewHooks* hooks) {
  if (verdict == NavigationVerdict::OpenExternally && hooks->open_external) hooks->open_external(uri);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  // FALSE leaves responses to WebKit's default. It also keeps them from the cast below, which fits
  // only navigation and new-window decisions.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const auto verdict = decide_navigation(uri ? uri : "", type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION,
                                         webkit_navigation_action_is_user_gesture(action));
  if (verdict == NavigationVerdict::Allow) {
    webkit_policy_decision_use(decision);
  } else {
    // The navigation is dropped in the view whatever the verdict was; apply_verdict then hands the
    // address to the browser if it is to open externally.
    webkit_policy_decision_ignore(decision);
    apply_verdict(verdict, uri, static_cast<WebViewHooks*>(data));
  }
  return TRUE;
}

// window.open: no second window ever; a clicked web link opens in the browser.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  apply_verdict(decide_navigation(uri ? uri : "", true, webkit_navigation_action_is_user_gesture(action)), uri,
                static_cast<WebViewHooks*>(data));
  return nullptr;
}

// Notifications and the clipboard are granted to the embedded interface only. Other kinds of
// request, and requests made while another page is shown, are denied without asking the user.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  const char* uri = webkit_web_view_get_uri(view);
  const bool embedded = uri && is_embedded_uri(uri);
  if (embedded && (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request) || WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request))) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

// Tells WebKit in advance that the embedded origin may show notifications, so the page need not
// ask first. g_list_free releases only the list cells, so the origin is released on its own.
void on_initialize_notification_permissions(WebKitWebContext* context, gpointer) {
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri((std::string(kEmbeddedOrigin) + "/").c_str());
  GList* allowed = g_list_append(nullptr, origin);
  webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
  g_list_free(allowed);
  webkit_security_origin_unref(origin);
}

WebKitWebContext* create_context(const WebViewOptions& options) {
  // Frames reach the window through shared memory rather than DMA-BUF: the page is drawn in
  // software anyway, and this spares the window process an EGL display (and a pool of software GL
  // threads) that would delay the first load by about 170 ms. An explicit setting is kept.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  const auto data = (options.storage_dir / "data").string();
  const auto cache = (options.cache_dir.empty() ? options.storage_dir / "cache" : options.cache_dir).string();
  WebKitWebsiteDataManager* manager = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
      WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_sandbox_enabled(context, options.sandbox);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  g_assets = options.assets;
  webkit_web_context_register_uri_scheme(context, std::string(kEmbeddedScheme).c_str(), serve_asset, nullptr, nullptr);
  g_signal_connect(context, "initialize-notification-permissions", G_CALLBACK(on_initialize_notification_permissions),
                   nullptr);
  return context;
}

WebKitUserContentManager* create_content_manager(const WebViewOptions& options, WebViewHooks* hooks) {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "bridge", nullptr);
  // The signal's detail after "::" must match the handler name registered above, or messages from
  // the page never arrive here.
  g_signal_connect(manager, "script-message-with-reply-received::bridge", G_CALLBACK(on_bridge_message), hooks);
  const std::string pattern = std::string(kEmbeddedOrigin) + "/*";
  // Limits the start scripts to pages of the embedded origin; a foreign page gets none of them.
  const gchar* allow[] = {pattern.c_str(), nullptr};
  for (const auto& source : options.document_start_scripts) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
  }
  return manager;
}

}  // namespace

WebKitWebView* create_web_view(const WebViewOptions& options, WebViewHooks* hooks) {
  WebKitWebContext* context = create_context(options);
  WebKitUserContentManager* content = create_content_manager(options, hooks);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, options.developer_extras ? TRUE : FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  // Software rendering: the interface is a light page, and it saves a third of the memory.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(context);
  webkit_web_view_set_background_color(view, &options.background);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), hooks);
  g_signal_connect(view, "create", G_CALLBACK(on_create), hooks);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  hooks->view = view;
  return view;
}

// No callback is passed, so the script's result and its errors are dropped.
void run_script(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

// Event "ready" with payload {"n":1} gives window.__talvex&&window.__talvex.emit("ready",{"n":1});
// and encoding the name as JSON quotes and escapes it. The leading test drops the event while the
// page has not defined the object. The closing semicolon lets MainQueue join several scripts into
// one.
std::string event_script(std::string_view name, const core::Json& payload) {
  return "window.__talvex&&window.__talvex.emit(" + core::to_json_compact(core::Json(std::string(name))) + "," +
         core::to_json_compact(payload) + ");";
}

}  // namespace platform::gtk
