/*
 * Turns a GTK window into a layer surface and pins it to one screen edge. The conversion comes
 * once, before the window is first mapped; place_layer_surface can then be called at each show to
 * follow a changed position.
 */
#include "overlay/layer_surface.h"

#include "overlay/placement.h"

#include <gtk-layer-shell.h>

namespace sonvera::overlay {

bool make_layer_surface(GtkWindow * window) {
    if (!gtk_layer_is_supported())
        return false;
    // The window is realized when it is created; a layer surface is set up only before that.
    if (gtk_widget_get_realized(GTK_WIDGET(window)))
        gtk_widget_unrealize(GTK_WIDGET(window));
    gtk_layer_init_for_window(window);
    gtk_layer_set_namespace(window, "sonvera-overlay");
    gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_OVERLAY);
    gtk_layer_set_keyboard_mode(window, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
    // Zero reserves no screen space, so other windows keep their size while the overlay is up.
    gtk_layer_set_exclusive_zone(window, 0);
    return true;
}

bool is_layer_surface(GtkWindow * window) {
    return gtk_layer_is_layer_window(window);
}

void place_layer_surface(GtkWindow * window, settings::OverlayPosition position) {
    const bool top = position == settings::OverlayPosition::top;
    gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_TOP, top);
    // Just one vertical edge is anchored, and with neither side edge anchored the compositor
    // centres the surface horizontally. The other edge's margin is put back to 0.
    gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_BOTTOM, !top);
    gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_LEFT, FALSE);
    gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_RIGHT, FALSE);
    gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_TOP, top ? int(top_margin) : 0);
    gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_BOTTOM, top ? 0 : int(bottom_margin));
}

} // namespace sonvera::overlay
