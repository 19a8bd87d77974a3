#pragma once
// On a Wayland compositor that offers the layer shell (zwlr_layer_shell_v1), the overlay is a layer
// surface above every window that never takes the keyboard: as an ordinary toplevel the compositor
// would give it the focus, and the text would go there. Elsewhere (X11, GNOME) it stays a window.

#include "settings/enums.h"

#include <gtk/gtk.h>

namespace sonvera::overlay {

// Turns a window that is not mapped yet into a layer surface; false where the compositor offers no
// layer shell, and the window is left as it was.
bool make_layer_surface(GtkWindow * window);

bool is_layer_surface(GtkWindow * window);

// Anchors a layer surface to the top or bottom edge, centred, at the distances the window placement uses.
void place_layer_surface(GtkWindow * window, settings::OverlayPosition position);

} // namespace sonvera::overlay
