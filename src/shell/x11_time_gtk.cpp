#include "shell/x11_time.h"

#include <gdk/gdkx.h>

namespace sorn::shell {

guint32 presentationTime(GtkWidget* window) {
  GdkWindow* w = gtk_widget_get_window(window);
  if (w && GDK_IS_X11_WINDOW(w))
    return gdk_x11_get_server_time(w);
  return GDK_CURRENT_TIME;
}

}  // namespace sorn::shell
