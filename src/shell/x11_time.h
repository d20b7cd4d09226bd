#pragma once
// Kept apart from the shell because Xlib's macros (Status, None, Bool) clash with our names.

#include <gtk/gtk.h>

namespace sorn::shell {

// A timestamp that lets the window manager bring the window to the front: the X server's
// time on X11, GDK_CURRENT_TIME elsewhere.
guint32 presentationTime(GtkWidget* window);

}  // namespace sorn::shell
