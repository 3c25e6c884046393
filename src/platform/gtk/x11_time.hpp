// The X server's current time for a widget's window, kept apart because the X11 headers define
// macros (Status, None) that clash with ordinary names.
#pragma once

#include <gtk/gtk.h>

namespace platform::gtk {

// GDK_CURRENT_TIME when the widget is not on an X11 display.
guint32 window_server_time(GtkWidget* widget);

}  // namespace platform::gtk
