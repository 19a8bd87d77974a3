// The window and webview getters the pages may call, read from GTK and GDK on the main thread. Positions
// and sizes are physical pixels (logical ones times the scale factor), as the framework's API gives them.
#include "desktop/plugins.h"

#include "impl.h"

namespace desktop {

namespace {

using nlohmann::json;

// What a getter reads from, gathered anew for each call and not owned. gdk is null while the
// window is unrealized, so getters that use it need a fallback.
struct Target {
    WebWindow * web = nullptr;
    GtkWindow * window = nullptr;
    GdkWindow * gdk = nullptr;
    int scale = 1;
};

// The window named by the call's "label" argument, else the calling one.
std::optional<Target> target_of(const PluginCall & call) {
    // A label that is absent or not a string is ignored and the calling window is used, but a
    // string that names no window is refused. In that case the rejection has already been sent, so
    // the caller must return without replying.
    std::string label = call.window_label;
    if (auto it = call.args.find("label"); it != call.args.end() && it->is_string())
        label = it->get<std::string>();
    WebWindow * web = call.app->impl().find(label);
    if (!web) {
        call.reply.reject_text("window not found");
        return std::nullopt;
    }
    Target target{web, web->window, gtk_widget_get_window(GTK_WIDGET(web->window)), 1};
    target.scale = gtk_widget_get_scale_factor(GTK_WIDGET(web->window));
    return target;
}

// Converts GTK's logical units to physical pixels: at scale 2, the point 100, 50 becomes 200, 100.
json position(int x, int y, int scale) {
    return {{"x", x * scale}, {"y", y * scale}};
}
json size(int width, int height, int scale) {
    return {{"width", width * scale}, {"height", height * scale}};
}

// No monitor becomes JSON null, so callers may pass on the result of a GDK lookup without testing
// it.
json monitor_json(GdkMonitor * monitor) {
    if (!monitor)
        return nullptr;
    GdkRectangle area{}, work{};
    gdk_monitor_get_geometry(monitor, &area);
    gdk_monitor_get_workarea(monitor, &work);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    const char * model = gdk_monitor_get_model(monitor);
    // dump() throws on text that is not valid UTF-8, so a model name in another encoding is
    // reported as null, just like a model that is not known.
    json name = nullptr;
    if (model && g_utf8_validate(model, -1, nullptr))
        name = model;
    return {{"name", name},
            {"size", size(area.width, area.height, scale)},
            {"position", position(area.x, area.y, scale)},
            {"workArea", {{"position", position(work.x, work.y, scale)}, {"size", size(work.width, work.height, scale)}}},
            {"scaleFactor", static_cast<double>(scale)}};
}

GdkDisplay * display() {
    return gdk_display_get_default();
}

// Without a GdkWindow there is no state to read, and the answer is false.
bool has_state(const Target & target, GdkWindowState state) {
    return target.gdk && (gdk_window_get_state(target.gdk) & state) != 0;
}

using Getter = std::function<json(const Target &)>;

// Wraps a read function into a command that resolves the target window first. One reply goes out
// either way: target_of has rejected the call, or the value is sent as JSON text.
PluginCommand getter(Getter read) {
    return [read = std::move(read)](PluginCall call) {
        auto target = target_of(call);
        if (!target)
            return;
        call.reply.resolve(read(*target).dump());
    };
}

// For answers that do not hang on a particular window. The label is not looked up, so an unknown
// one is no error here; the reader gets the whole call for its arguments.
PluginCommand no_window(std::function<json(const PluginCall &)> read) {
    return [read = std::move(read)](PluginCall call) { call.reply.resolve(read(call).dump()); };
}

} // namespace

// Fills the command table by name. The readers capture nothing and ask GTK at the time of the
// call, so no answer is kept between calls.
Plugin window_plugin() {
    Plugin plugin{.name = "window", .commands = {}, .page_scripts = {}};
    auto & c = plugin.commands;
    // GTK returns null for a window without a title, which must not reach the JSON string.
    c["title"] = getter([](const Target & t) { return json(gtk_window_get_title(t.window) ? gtk_window_get_title(t.window) : ""); });
    // gboolean is an int, so the comparison with FALSE is what makes the JSON carry true or false
    // instead of 1 or 0.
    c["is_visible"] = getter([](const Target & t) { return json(gtk_widget_get_visible(GTK_WIDGET(t.window)) != FALSE); });
    c["is_focused"] = getter([](const Target & t) { return json(gtk_window_is_active(t.window) != FALSE); });
    c["is_maximized"] = getter([](const Target & t) { return json(gtk_window_is_maximized(t.window) != FALSE); });
    // Either source is enough: the flag kept by the window-state handler or the state GDK holds
    // now.
    c["is_minimized"] = getter([](const Target & t) { return json(t.web->minimized || has_state(t, GDK_WINDOW_STATE_ICONIFIED)); });
    c["is_fullscreen"] = getter([](const Target & t) { return json(has_state(t, GDK_WINDOW_STATE_FULLSCREEN)); });
    c["is_always_on_top"] = getter([](const Target & t) { return json(has_state(t, GDK_WINDOW_STATE_ABOVE)); });
    c["is_decorated"] = getter([](const Target & t) { return json(gtk_window_get_decorated(t.window) != FALSE); });
    c["is_resizable"] = getter([](const Target & t) { return json(gtk_window_get_resizable(t.window) != FALSE); });
    // GTK has no separate setting for this, so it follows resizability, the same condition
    // internal_toggle_maximize uses.
    c["is_maximizable"] = getter([](const Target & t) { return json(gtk_window_get_resizable(t.window) != FALSE); });
    c["is_minimizable"] = getter([](const Target &) { return json(true); });
    c["is_closable"] = getter([](const Target & t) { return json(gtk_window_get_deletable(t.window) != FALSE); });
    c["is_enabled"] = getter([](const Target & t) { return json(gtk_widget_get_sensitive(GTK_WIDGET(t.window)) != FALSE); });
    c["scale_factor"] = getter([](const Target & t) { return json(static_cast<double>(t.scale)); });
    c["theme"] = getter([](const Target &) {
        gboolean dark = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
        return json(dark ? "dark" : "light");
    });
    // The view's allocation is the content area. Before the first layout GTK reports a placeholder
    // one pixel wide, so that or an unrealized view falls back to the window's own size.
    c["inner_size"] = getter([](const Target & t) {
        GtkAllocation area{};
        gtk_widget_get_allocation(GTK_WIDGET(t.web->view), &area);
        if (!gtk_widget_get_realized(GTK_WIDGET(t.web->view)) || area.width <= 1)
            gtk_window_get_size(t.window, &area.width, &area.height);
        return size(area.width, area.height, t.scale);
    });
    // The frame extents take in the window manager's decorations; an unrealized window has none
    // yet, and its plain size is given.
    c["outer_size"] = getter([](const Target & t) {
        GdkRectangle frame{};
        if (t.gdk)
            gdk_window_get_frame_extents(t.gdk, &frame);
        else
            gtk_window_get_size(t.window, &frame.width, &frame.height);
        return size(frame.width, frame.height, t.scale);
    });
    // Reports where the content begins on the screen, or 0, 0 while there is no GdkWindow.
    c["inner_position"] = getter([](const Target & t) {
        int x = 0, y = 0;
        if (t.gdk)
            gdk_window_get_origin(t.gdk, &x, &y);
        return position(x, y, t.scale);
    });
    c["outer_position"] = getter([](const Target & t) {
        GdkRectangle frame{};
        if (t.gdk)
            gdk_window_get_frame_extents(t.gdk, &frame);
        return position(frame.x, frame.y, t.scale);
    });
    // An unrealized window is on no monitor yet, so the primary one is named, or null if there is
    // none.
    c["current_monitor"] = getter([](const Target & t) {
        return monitor_json(t.gdk ? gdk_display_get_monitor_at_window(display(), t.gdk)
                                  : gdk_display_get_primary_monitor(display()));
    });
    // GDK may know of no primary monitor; the first in its list is then used.
    c["primary_monitor"] = no_window([](const PluginCall &) {
        GdkMonitor * primary = gdk_display_get_primary_monitor(display());
        return monitor_json(primary ? primary : gdk_display_get_monitor(display(), 0));
    });
    c["available_monitors"] = no_window([](const PluginCall &) {
        json all = json::array();
        for (int i = 0; i < gdk_display_get_n_monitors(display()); ++i)
            all.push_back(monitor_json(gdk_display_get_monitor(display(), i)));
        return all;
    });
    c["monitor_from_point"] = no_window([](const PluginCall & call) -> json {
        // An absent coordinate counts as 0.
        const double x = call.args.value("x", 0.0), y = call.args.value("y", 0.0);
        for (int i = 0; i < gdk_display_get_n_monitors(display()); ++i) {
            GdkMonitor * monitor = gdk_display_get_monitor(display(), i);
            GdkRectangle area{};
            gdk_monitor_get_geometry(monitor, &area);
            const int scale = gdk_monitor_get_scale_factor(monitor);
            // The point is in physical pixels, so the monitor's logical bounds are scaled before
            // comparing. The far edges are excluded: a monitor 1920 wide at 0 with scale 1 covers
            // x up to but not including 1920, which falls to a neighbour starting there. The first
            // match wins, and a point outside them all gives null.
            if (x >= area.x * scale && x < (area.x + area.width) * scale && y >= area.y * scale &&
                y < (area.y + area.height) * scale)
                return monitor_json(monitor);
        }
        return nullptr;
    });
    c["cursor_position"] = no_window([](const PluginCall &) {
        int x = 0, y = 0;
        if (GdkSeat * seat = gdk_display_get_default_seat(display()))
            if (GdkDevice * pointer = gdk_seat_get_pointer(seat))
                gdk_device_get_position(pointer, nullptr, &x, &y);
        return json{{"x", static_cast<double>(x)}, {"y", static_cast<double>(y)}};
    });
    c["get_all_windows"] = no_window([](const PluginCall & call) { return json(call.app->window_labels()); });
    // Android activities and iOS scenes do not exist on a desktop window.
    c["activity_name"] = getter([](const Target &) { return json(nullptr); });
    c["scene_identifier"] = getter([](const Target &) { return json(nullptr); });
    // The title bar's double click: only a window that may be resized is maximized.
    c["internal_toggle_maximize"] = getter([](const Target & t) {
        if (gtk_window_get_resizable(t.window)) {
            if (gtk_window_is_maximized(t.window))
                gtk_window_unmaximize(t.window);
            else
                gtk_window_maximize(t.window);
        }
        return json(nullptr);
    });
    return plugin;
}

// Reuses getter and target_of, which works because a webview goes by its window's label.
Plugin webview_plugin() {
    Plugin plugin{.name = "webview", .commands = {}, .page_scripts = {}};
    auto & c = plugin.commands;
    // One webview per window, labelled as its window.
    c["get_all_webviews"] = no_window([](const PluginCall & call) {
        json all = json::array();
        for (auto & label : call.app->window_labels())
            all.push_back({{"windowLabel", label}, {"label", label}});
        return all;
    });
    c["webview_position"] = getter([](const Target & t) {
        int x = 0, y = 0;
        // Translates the view's top left corner into its toplevel's coordinates, so the result is
        // an offset within the window and not a place on the screen.
        gtk_widget_translate_coordinates(GTK_WIDGET(t.web->view), gtk_widget_get_toplevel(GTK_WIDGET(t.web->view)), 0,
                                         0, &x, &y);
        return position(x, y, t.scale);
    });
    // Unlike inner_size this has no fallback: before the first layout it gives the allocation as
    // it stands.
    c["webview_size"] = getter([](const Target & t) {
        GtkAllocation area{};
        gtk_widget_get_allocation(GTK_WIDGET(t.web->view), &area);
        return size(area.width, area.height, t.scale);
    });
    // The inspector stays off in this build (the views are made without developer extras).
    c["internal_toggle_devtools"] = getter([](const Target &) { return json(nullptr); });
    return plugin;
}

} // namespace desktop
