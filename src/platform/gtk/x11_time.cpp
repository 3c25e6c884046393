/*
 * Asks the X server for its clock; a widget without a window yet gets GDK_CURRENT_TIME.
 */
#include "platform/gtk/x11_time.hpp"

#include <gdk/gdkx.h>

namespace platform::gtk {

guint32 window_server_time(GtkWidget* widget) {
  GdkWindow* window = gtk_widget_get_window(widget);
  if (window && GDK_IS_X11_WINDOW(window)) return gdk_x11_get_server_time(window);
  return GDK_CURRENT_TIME;
}

}  // namespace platform::gtk
