// Files dragged over a window's web view. WebKit fetches the drag's data while the pointer moves, so a
// data delivery is no drop: only the drop signal queues the files. GTK sends "drag-leave" just before
// "drag-drop", so the leave waits for the main loop's next turn and is dropped when a drop came.
#include "impl.h"

namespace desktop {

namespace {

using ContextRef = GObjectRef<GdkDragContext>;

ContextRef hold(GdkDragContext * context) {
    return ContextRef(GDK_DRAG_CONTEXT(g_object_ref(context)));
}

// The drag being followed. Its context is held, so a later drag cannot reuse its address.
struct FileDrag {
    App::Impl * app;
    std::string label;
    ContextRef context;
    std::vector<std::string> paths;
    bool have_paths = false;
    bool entered = false;
    bool drop_pending = false; // dropped before the data arrived
    ContextRef dropped;        // WebKit may fetch a dropped drag's data once more: not a new drag
    guint leave_source = 0;
};

void send(FileDrag & drag, WindowEventKind kind, std::vector<std::string> paths = {}) {
    drag.app->window_event(drag.label, WindowEvent{kind, std::move(paths), false});
}

void follow(FileDrag & drag, GdkDragContext * context) {
    if (drag.context.get() == context)
        return;
    drag.context = hold(context);
    drag.paths.clear();
    drag.have_paths = false;
    drag.entered = false;
    drag.drop_pending = false;
    drag.dropped = ContextRef();
}

void cancel_leave(FileDrag & drag) {
    if (drag.leave_source) {
        g_source_remove(drag.leave_source);
        drag.leave_source = 0;
    }
}

std::vector<std::string> usable_paths(GtkSelectionData * selection) {
    std::vector<std::string> found;
    gchar ** uris = gtk_selection_data_get_uris(selection);
    if (!uris)
        return found;
    for (gchar ** uri = uris; *uri; ++uri) {
        if (gchar * path = g_filename_from_uri(*uri, nullptr, nullptr)) {
            found.emplace_back(path);
            g_free(path);
        }
    }
    g_strfreev(uris);
    auto names = split_file_names(std::move(found));
    if (!names.refused.empty())
        g_warning("%s", refused_file_names_text(names.refused).c_str());
    return std::move(names.usable);
}

void enter(FileDrag & drag) {
    if (drag.entered || !drag.have_paths)
        return;
    drag.entered = true;
    send(drag, WindowEventKind::drag_entered, drag.paths);
}

void drop_now(FileDrag & drag) {
    auto paths = std::move(drag.paths);
    drag.dropped = std::move(drag.context);
    drag.context = ContextRef();
    drag.have_paths = false;
    drag.entered = false;
    drag.drop_pending = false;
    if (!paths.empty())
        send(drag, WindowEventKind::files_dropped, std::move(paths));
    else
        send(drag, WindowEventKind::drag_left);
}

gboolean on_motion(GtkWidget *, GdkDragContext * context, gint, gint, guint, gpointer data) {
    auto & drag = *static_cast<FileDrag *>(data);
    cancel_leave(drag);
    follow(drag, context);
    enter(drag); // back over the window with data already fetched
    if (drag.entered)
        send(drag, WindowEventKind::drag_over);
    return FALSE; // WebKit answers the motion
}

void on_data(GtkWidget *, GdkDragContext * context, gint, gint, GtkSelectionData * selection, guint, guint,
             gpointer data) {
    auto & drag = *static_cast<FileDrag *>(data);
    if (drag.dropped.get() == context || gtk_selection_data_get_length(selection) < 0 ||
        gtk_selection_data_get_target(selection) != gdk_atom_intern_static_string("text/uri-list"))
        return;
    follow(drag, context);
    drag.paths = usable_paths(selection);
    drag.have_paths = true;
    if (drag.drop_pending)
        return drop_now(drag);
    enter(drag);
}

gboolean leave_later(gpointer data) {
    auto & drag = *static_cast<FileDrag *>(data);
    drag.leave_source = 0;
    if (drag.entered) {
        drag.entered = false;
        send(drag, WindowEventKind::drag_left);
    }
    return G_SOURCE_REMOVE;
}

void on_leave(GtkWidget *, GdkDragContext *, guint, gpointer data) {
    auto & drag = *static_cast<FileDrag *>(data);
    if (!drag.leave_source)
        drag.leave_source = g_idle_add(leave_later, &drag);
}

gboolean on_drop(GtkWidget *, GdkDragContext * context, gint, gint, guint, gpointer data) {
    auto & drag = *static_cast<FileDrag *>(data);
    cancel_leave(drag);
    follow(drag, context);
    if (drag.have_paths)
        drop_now(drag);
    else
        drag.drop_pending = true; // WebKit asks for the data now; it arrives in on_data
    return FALSE;                 // WebKit finishes the drop with the source
}

void free_drag(gpointer data) {
    auto * drag = static_cast<FileDrag *>(data);
    cancel_leave(*drag);
    delete drag;
}

} // namespace

void watch_file_drags(App::Impl & app, const std::string & label, WebKitWebView * view) {
    auto * drag = new FileDrag{&app, label, {}, {}, false, false, false, {}, 0};
    g_object_set_data_full(G_OBJECT(view), "sonvera-file-drag", drag, free_drag);
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), drag);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), drag);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), drag);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), drag);
}

} // namespace desktop
