#include "platform/gtk/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "platform/gtk/main_queue.hpp"
#include "platform/gtk/web_view.hpp"
#include "platform/gtk/x11_time.hpp"
#include "platform/navigation.hpp"
#include "platform/opener.hpp"

namespace platform::gtk {
namespace {

constexpr guint kInformationalAttentionMs = 2000;

// Declared ahead because Impl holds a shared_ptr to it, while Window's inline methods need the
// complete Impl.
class Window;

}  // namespace

struct GtkShell::Impl {
  ShellConfig config;
  MainQueue queue;
  WebViewHooks hooks;
  std::function<void()> reopen;
  std::function<bool()> close_guard;
  GtkApplication* app = nullptr;
  bool activated = false;

  // Main thread only.
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::optional<double> dock_progress;
  bool dock_urgent = false;
  guint attention_timer = 0;

  // Guards `handle`, which the main thread sets while main_window() may read it from another
  // thread.
  std::mutex handle_mutex;
  std::shared_ptr<Window> handle;

  void create_window();
  void send_dock_update();
  void set_progress(const core::ProgressBarState& state);
  void request_attention(core::AttentionKind kind);
  void clear_attention();
  void focus();
};

namespace {

// The back end's handle on the main window. Requests are posted to the main thread and do
// nothing once the window is gone.
class Window final : public core::MainWindow {
 public:
  explicit Window(GtkShell::Impl* impl) : impl_(impl) {}
  bool alive() const { return alive_.load(); }
  void mark_closed() { alive_.store(false); }

  void hide() override { on_window([](GtkShell::Impl& i) { gtk_widget_hide(GTK_WIDGET(i.window)); }); }
  void show() override { on_window([](GtkShell::Impl& i) { gtk_widget_show(GTK_WIDGET(i.window)); }); }
  void unminimize() override { on_window([](GtkShell::Impl& i) { gtk_window_deiconify(i.window); }); }
  void focus() override { on_window([](GtkShell::Impl& i) { i.focus(); }); }
  void close() override { on_window([](GtkShell::Impl& i) { gtk_window_close(i.window); }); }
  void set_title(const std::string& title) override {
    on_window([title](GtkShell::Impl& i) { gtk_window_set_title(i.window, title.c_str()); });
  }
  void set_progress(const core::ProgressBarState& state) override {
    on_window([state](GtkShell::Impl& i) { i.set_progress(state); });
  }
  void request_attention(core::AttentionKind kind) override {
    on_window([kind](GtkShell::Impl& i) { i.request_attention(kind); });
  }

 private:
  // Copies the raw Impl pointer into the queued work, so the lambda never touches this Window,
  // which its holder may release first. The window pointer is tested when the work runs, not when
  // it is posted, because the window can be destroyed in between.
  template <class F>
  void on_window(F work) {
    GtkShell::Impl* impl = impl_;
    impl->queue.post([impl, work = std::move(work)] {
      if (impl->window) work(*impl);
    });
  }
  GtkShell::Impl* impl_;
  std::atomic<bool> alive_{true};
};

// GDK wants channels from 0 to 1, so 51 becomes 0.2 and 255 becomes 1.
GdkRGBA to_gdk(const Rgba& c) {
  return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
}

// The window's own background: without it GTK paints the frame white before the page is ready.
void apply_window_background(const Rgba& c) {
  GtkCssProvider* provider = gtk_css_provider_new();
  const std::string css = "window { background-color: rgba(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," +
                          std::to_string(c.b) + "," + std::to_string(c.a / 255.0) + "); }";
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The screen keeps its own reference to the provider, so the style stays in force.
  g_object_unref(provider);
}

// The desktop's text scale (GtkSettings gtk-xft-dpi, 1024 × dots per inch; 96 dpi is 100 %).
// Never below 100 %: the window is not made smaller than its base size.
double desktop_text_scale() {
  gint dpi = -1;
  g_object_get(gtk_settings_get_default(), "gtk-xft-dpi", &dpi, nullptr);
  return dpi > 0 ? std::max(1.0, static_cast<double>(dpi) / (96.0 * 1024.0)) : 1.0;
}

// The smallest window the interface fits in: the base size, grown by the text scale, since larger
// text needs proportionally more room.
void apply_minimum_size(GtkWindow* window, int base_width, int base_height) {
  const double scale = desktop_text_scale();
  GdkGeometry geometry{};
  geometry.min_width = static_cast<int>(std::lround(base_width * scale));
  geometry.min_height = static_cast<int>(std::lround(base_height * scale));
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
}

void on_text_scale_changed(GObject*, GParamSpec*, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  if (impl->window) apply_minimum_size(impl->window, impl->config.width, impl->config.height);
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  g_signal_handlers_disconnect_by_func(gtk_settings_get_default(), reinterpret_cast<gpointer>(on_text_scale_changed), impl);
  impl->window = nullptr;
  impl->view = nullptr;
  impl->hooks.view = nullptr;
  std::lock_guard lock(impl->handle_mutex);
  if (impl->handle) impl->handle->mark_closed();
}

// Every close of the window (title bar, keyboard, gtk_window_close) passes here first.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  try {
    return impl->close_guard && impl->close_guard() ? TRUE : FALSE;
  } catch (...) {
    return FALSE;  // no exception crosses into GTK: the window closes as it would without a guard
  }
}

// FALSE lets GTK go on with its own focus handling.
gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkShell::Impl*>(data)->clear_attention();
  return FALSE;
}

// GApplication sends "activate" for the first start and again when a second start is forwarded to
// this process. `activated` is never reset, so the window is created only once.
void on_activate(GApplication*, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  if (!impl->activated) {
    impl->activated = true;
    impl->create_window();
  } else if (impl->reopen) {
    impl->reopen();
  }
}

}  // namespace

void GtkShell::Impl::create_window() {
  apply_window_background(config.background);
  WebViewOptions options;
  options.assets = config.assets;
  options.storage_dir = config.storage_dir;
  options.cache_dir = config.cache_dir;
  options.sandbox = config.sandbox;
  options.developer_extras = config.developer_extras;
  options.background = to_gdk(config.background);
  options.document_start_scripts = config.document_start_scripts;
  view = create_web_view(options, &hooks);

  window = GTK_WINDOW(gtk_application_window_new(app));
  gtk_window_set_title(window, config.title.c_str());
  // Resizable down to the minimum for the desktop's text scale; it opens at that minimum.
  const double scale = desktop_text_scale();
  gtk_window_set_default_size(window, static_cast<int>(std::lround(config.width * scale)),
                              static_cast<int>(std::lround(config.height * scale)));
  gtk_window_set_resizable(window, TRUE);
  apply_minimum_size(window, config.width, config.height);
  g_signal_connect(gtk_settings_get_default(), "notify::gtk-xft-dpi", G_CALLBACK(on_text_scale_changed), this);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
  {
    std::lock_guard lock(handle_mutex);
    handle = std::make_shared<Window>(this);
  }
  queue.set_script_runner([this](const std::string& script) {
    if (view) run_script(view, script);
  });
  webkit_web_view_load_uri(view, (std::string(kEmbeddedOrigin) + config.start_path).c_str());
  gtk_widget_show_all(GTK_WIDGET(window));
  gtk_window_present(window);
}

void GtkShell::Impl::focus() {
  // A request that comes from outside an input event (a second start, the end of a game) needs a
  // real timestamp, or the window manager treats it as focus stealing.
  gtk_window_present_with_time(window, window_server_time(GTK_WIDGET(window)));
}

// The dock's progress bar and urgency over the LauncherEntry signal on the session bus.
void GtkShell::Impl::send_dock_update() {
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app));
  if (!bus) return;
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  // Every update carries all three properties, so a change of urgency repeats the current progress
  // and a change of progress repeats the urgency.
  g_variant_builder_add(&properties, "{sv}", "progress", g_variant_new_double(dock_progress.value_or(0.0)));
  g_variant_builder_add(&properties, "{sv}", "progress-visible", g_variant_new_boolean(dock_progress.has_value()));
  g_variant_builder_add(&properties, "{sv}", "urgent", g_variant_new_boolean(dock_urgent));
  const std::string entry = "application://" + config.app_id + ".desktop";
  const char* path = g_application_get_dbus_object_path(G_APPLICATION(app));
  // g_variant_new ends the builder and the emit call takes over the floating variant, so neither
  // is freed here. The null destination makes it a broadcast.
  g_dbus_connection_emit_signal(bus, nullptr, path ? path : "/", "com.canonical.Unity.LauncherEntry", "Update",
                                g_variant_new("(sa{sv})", entry.c_str(), &properties), nullptr);
}

// Percent become the fraction the dock signal carries: 45 is sent as 0.45, and a missing value as
// 0. None empties the optional, which hides the bar, while Indeterminate shows it at zero. Paused
// and Error look the same as Normal.
void GtkShell::Impl::set_progress(const core::ProgressBarState& state) {
  using core::ProgressStatus;
  switch (state.status) {
    case ProgressStatus::None: dock_progress.reset(); break;
    case ProgressStatus::Indeterminate: dock_progress = 0.0; break;
    case ProgressStatus::Normal:
    case ProgressStatus::Paused:
    case ProgressStatus::Error: dock_progress = state.progress.value_or(0) / 100.0; break;
  }
  send_dock_update();
}

void GtkShell::Impl::request_attention(core::AttentionKind kind) {
  if (gtk_window_is_active(window)) return;  // the user is already looking at the launcher
  gtk_window_set_urgency_hint(window, TRUE);
  // A new request replaces the running timer, so the hint lasts the full time from the latest
  // request, and a critical one is not cut short by an earlier timer.
  if (attention_timer) g_source_remove(attention_timer);
  attention_timer = 0;
  if (kind == core::AttentionKind::Critical) {
    dock_urgent = true;  // until the user comes back
    send_dock_update();
    return;
  }
  attention_timer = g_timeout_add(
      kInformationalAttentionMs,
      [](gpointer data) -> gboolean {
        auto* impl = static_cast<GtkShell::Impl*>(data);
        // Returning G_SOURCE_REMOVE ends this source, so its id is forgotten; otherwise a later
        // g_source_remove would be given an id that no longer exists.
        impl->attention_timer = 0;
        // dock_urgent is set here when a critical request came before this informational one. The
        // hint then stays until the window gets the focus.
        if (impl->window && !impl->dock_urgent) gtk_window_set_urgency_hint(impl->window, FALSE);
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkShell::Impl::clear_attention() {
  if (attention_timer) g_source_remove(attention_timer);
  attention_timer = 0;
  if (window) gtk_window_set_urgency_hint(window, FALSE);
  // The dock hears of it only if it was told of an urgency before, so ordinary focus changes send
  // nothing over the bus.
  if (dock_urgent) {
    dock_urgent = false;
    send_dock_update();
  }
}

GtkShell::GtkShell(ShellConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
  // The hooks point into the heap-allocated Impl, so the address of the queue stays valid as long
  // as the shell does.
  impl_->hooks.queue = &impl_->queue;
  impl_->hooks.open_external = [this](const std::string& url) { (void)open_url(url); };
}

GtkShell::~GtkShell() {
  // `app` is created in run(), so it is still null if the loop was never started.
  if (impl_->app) g_object_unref(impl_->app);
}

void GtkShell::set_invoke_handler(InvokeHandler handler) { impl_->hooks.invoke = std::move(handler); }

void GtkShell::set_reopen_handler(std::function<void()> handler) { impl_->reopen = std::move(handler); }
void GtkShell::set_close_guard(std::function<bool()> guard) { impl_->close_guard = std::move(guard); }

// The script text is built on the calling thread; only its evaluation waits for the main thread.
void GtkShell::emit(std::string_view event, const core::Json& payload) {
  impl_->queue.post_script(event_script(event, payload));
}

std::shared_ptr<core::MainWindow> GtkShell::main_window() {
  std::lock_guard lock(impl_->handle_mutex);
  if (impl_->handle && impl_->handle->alive()) return impl_->handle;
  return nullptr;
}

core::Status GtkShell::open_url(const std::string& url) { return platform::open_url(url); }

core::Status GtkShell::open_url_reporting(const std::string& url,
                                          std::function<void(const std::string& error)> on_failure) {
  return platform::open_url(url, std::move(on_failure));
}

core::Status GtkShell::open_path(const std::string& path) { return platform::open_path(path); }

void show_error_dialog(const std::string& title, const std::string& message, const std::string& detail) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                             message.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

std::string toolkit_versions() {
  auto version = [](unsigned major, unsigned minor, unsigned micro) {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(micro);
  };
  return "GTK " + version(gtk_get_major_version(), gtk_get_minor_version(), gtk_get_micro_version()) + ", WebKitGTK " +
         version(webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version());
}

// The connection exists only once the application has registered on the bus, so the answer is
// "denied" before run() has got that far.
std::string GtkShell::notification_permission() {
  return impl_->app && g_application_get_dbus_connection(G_APPLICATION(impl_->app)) ? "granted" : "denied";
}

core::Status GtkShell::notify(const std::string& title, const std::string& body) {
  if (!impl_->app || !g_application_get_dbus_connection(G_APPLICATION(impl_->app))) {
    return core::fail(std::string("notifications need a session bus"));
  }
  GNotification* notification = g_notification_new(title.c_str());
  if (!body.empty()) g_notification_set_body(notification, body.c_str());
  // With a null id a notification does not replace an earlier one.
  g_application_send_notification(G_APPLICATION(impl_->app), nullptr, notification);
  g_object_unref(notification);
  return {};
}

namespace {

struct FolderChoice {
  std::function<void(std::optional<std::string>)> done;
};

void on_folder_chosen(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<FolderChoice> choice(static_cast<FolderChoice*>(data));
  std::optional<std::string> folder;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      folder = name;
      g_free(name);
    }
  }
  g_object_unref(dialog);
  try {
    choice->done(std::move(folder));
  } catch (...) {
    // nothing crosses into GTK
  }
}

}  // namespace

void GtkShell::choose_folder(std::string title, std::string start_dir,
                             std::function<void(std::optional<std::string>)> done) {
  impl_->queue.post([impl = impl_.get(), title = std::move(title), start_dir = std::move(start_dir),
                     done = std::move(done)]() mutable {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), impl->window,
                                                               GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dialog), TRUE);
    if (!start_dir.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start_dir.c_str());
    auto* choice = new FolderChoice{std::move(done)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_folder_chosen), choice);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
}

core::Status GtkShell::notify_from_any_thread(const std::string& title, const std::string& body) {
  if (MainQueue::on_main_thread()) return notify(title, body);
  impl_->queue.post([this, title, body] { (void)notify(title, body); });
  return {};
}

void GtkShell::release_for_restart() {
  if (!impl_->app) return;
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(impl_->app));
  if (!bus) return;
  // Sent over the application's own connection because only the owner of a bus name can release
  // it. The call waits up to 2000 ms for the answer, so that the name is normally free on return;
  // an error is ignored.
  GVariant* answer = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "ReleaseName",
                                                 g_variant_new("(s)", impl_->config.app_id.c_str()), nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (answer) g_variant_unref(answer);
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

core::Status GtkShell::open_display() {
  // The program name is set before GTK starts because GDK derives the window class from it.
  g_set_prgname("talvex-launcher");
  g_set_application_name(impl_->config.title.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    // An unset and an empty DISPLAY give the same text.
    const char* display = std::getenv("DISPLAY");
    return core::fail("cannot open display " + std::string(display && *display ? display : "(DISPLAY is not set)"));
  }
  return {};
}

int GtkShell::run() {
  impl_->app = gtk_application_new(impl_->config.app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(impl_->app, "activate", G_CALLBACK(on_activate), impl_.get());
  return g_application_run(G_APPLICATION(impl_->app), 0, nullptr);
}

}  // namespace platform::gtk
