// The overlay's window: creation as a focus-less floating panel, and the show and hide with their events.
#include "overlay/overlay.h"

#include "overlay/layer_surface.h"

#include "commands/settings_table/log.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <thread>

namespace sonvera::overlay {

namespace {

constexpr std::string_view overlay_target = "tarvo_app_lib::overlay";

// The steady clock keeps a hold at its intended length when the wall clock is changed.
std::int64_t steady_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
constexpr double normal_width = 256, normal_height = 50;
constexpr double streaming_width = 400, streaming_height = 120;

GtkWindow * overlay_window(desktop::App & app) {
    return static_cast<GtkWindow *>(app.native_window(overlay_label));
}

// A transparent window needs an RGBA visual on a compositing screen; elsewhere the page's own
// background shows.
void make_transparent(GtkWindow * window) {
    // The visual is used when the window is realized, so it has to be set before the realization
    // that counts.
    GdkScreen * screen = gtk_widget_get_screen(GTK_WIDGET(window));
    if (GdkVisual * visual = gdk_screen_get_rgba_visual(screen))
        gtk_widget_set_visual(GTK_WIDGET(window), visual);
    // Stops GTK from painting the theme's background behind the page.
    gtk_widget_set_app_paintable(GTK_WIDGET(window), TRUE);
    // The web view paints a background of its own, which would cover the transparent window unless
    // it is cleared too.
    if (GtkWidget * child = gtk_bin_get_child(GTK_BIN(window)); child && WEBKIT_IS_WEB_VIEW(child)) {
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(child), &clear);
    }
}

void make_panel(GtkWindow * window) {
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_resizable(window, FALSE);
    // Keyboard input goes to the focused window, so the panel neither accepts the focus nor asks
    // for it when it is mapped.
    gtk_window_set_accept_focus(window, FALSE);
    gtk_window_set_focus_on_map(window, FALSE);
    gtk_window_set_keep_above(window, TRUE);
    gtk_window_stick(window);
    gtk_window_set_skip_taskbar_hint(window, TRUE);
    gtk_window_set_skip_pager_hint(window, TRUE);
    gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    make_transparent(window);
}

void set_size(GtkWindow * window, double width, double height) {
    const int w = static_cast<int>(width), h = static_cast<int>(height);
    // GTK sizes a non-resizable window by its size request, so the resize below would not be
    // enough by itself.
    gtk_widget_set_size_request(GTK_WIDGET(window), w, h);
    gtk_window_resize(window, w, h);
}

void move_to(GtkWindow * window, LogicalPoint point) {
    gtk_window_move(window, static_cast<int>(std::lround(point.x)), static_cast<int>(std::lround(point.y)));
}

} // namespace

// Shared by creation and show, so both follow the same rules. GDK is asked directly when no
// sources are managed or their displays function is empty; without sources the position is the
// bottom edge.
std::optional<LogicalPoint> overlay_position_on_cursor_monitor(desktop::App & app, double width,
                                                               double height) {
    auto sources = app.state<OverlaySources>();
    const Displays displays = sources && sources->displays ? sources->displays() : gdk_displays();
    const auto position = sources ? sources->overlay_position() : settings::OverlayPosition::bottom;
    return overlay_position_for(displays, position, width, height);
}

// Builds the window hidden, once, and each later show only resizes, places and maps it. The point
// is computed first because its absence means no display is known, and then no window is made.
void create_recording_overlay(desktop::App & app) {
    auto point = overlay_position_on_cursor_monitor(app, normal_width, normal_height);
    if (!point)
        return;
    desktop::WindowOptions options{.label = overlay_label,
                                   .url = overlay_page,
                                   .title = "Recording",
                                   .width = static_cast<int>(normal_width),
                                   .height = static_cast<int>(normal_height),
                                   .min_width = 0,
                                   .min_height = 0,
                                   .resizable = false,
                                   .maximizable = false,
                                   .visible = false};
    if (auto created = app.create_window(options); !created) {
        commands::target_log(overlay_target)
            .error("Failed to create recording overlay panel: {}", created.error());
        return;
    }
    GtkWindow * window = overlay_window(app);
    if (!window) {
        commands::target_log(overlay_target)
            .error("Failed to create recording overlay panel: {}", "the window has no native handle");
        return;
    }
    make_panel(window);
    // Comes after make_panel: this unrealizes the window, and the visual chosen there is picked up
    // when it is realized again.
    const bool layer = make_layer_surface(window);
    if (layer)
        commands::target_log(overlay_target).info("The recording overlay is a layer surface");
    set_size(window, normal_width, normal_height);
    if (layer) {
        // The layer surface takes its size from the window's last allocation when it is first shown;
        // a window never shown has none, and KWin ends a client whose unanchored surface has no size.
        GtkAllocation allocation{0, 0, static_cast<int>(normal_width), static_cast<int>(normal_height)};
        gtk_widget_size_allocate(GTK_WIDGET(window), &allocation);
    }
    move_to(window, *point);
    (void)app.hide_window(overlay_label);
}

// Sizes and places the hidden or already visible window, maps it, and only then tells the page
// which mode to draw. The streaming mode gets 400x120, every other mode 256x50.
void show_recording_overlay(desktop::App & app, std::string mode) {
    const bool streaming = mode == "streaming";
    const double width = streaming ? streaming_width : normal_width;
    const double height = streaming ? streaming_height : normal_height;
    GtkWindow * window = overlay_window(app);
    if (!window)
        return;
    // Cancels hides that are still waiting. If a hide noted generation 4, this show makes it 5,
    // and the hide's thread finds the difference and leaves the window up.
    overlay_generation.fetch_add(1, std::memory_order_seq_cst);
    using clock = std::chrono::steady_clock;
    const auto t0 = clock::now();
    set_size(window, width, height);
    const auto t1 = clock::now();
    const bool layer = is_layer_surface(window);
    std::optional<LogicalPoint> point;
    // A layer surface is placed by the compositor from its anchors and margins, so no point is
    // computed; the move below is skipped and the log shows 0 for it.
    if (layer) {
        auto sources = app.state<OverlaySources>();
        place_layer_surface(window,
                            sources ? sources->overlay_position() : settings::OverlayPosition::bottom);
    } else {
        point = overlay_position_on_cursor_monitor(app, width, height);
    }
    const auto t2 = clock::now();
    if (point)
        move_to(window, *point);
    const auto t3 = clock::now();
    (void)app.show_window(overlay_label);
    // Window managers take these as requests on a mapped window; before mapping some keep only part.
    if (!layer) {
        gtk_window_stick(window);
        gtk_window_set_keep_above(window, TRUE);
    }
    const auto t4 = clock::now();
    auto & log = commands::target_log(overlay_target);
    if (log.should_log(spdlog::level::debug)) {
        using us = std::chrono::microseconds;
        log.debug("overlay '{}': set_size={}us pos_calc={}us set_pos={}us show={}us", mode,
                  std::chrono::duration_cast<us>(t1 - t0).count(),
                  std::chrono::duration_cast<us>(t2 - t1).count(),
                  point ? std::chrono::duration_cast<us>(t3 - t2).count() : 0,
                  std::chrono::duration_cast<us>(t4 - t3).count());
    }
    // The payload has to be JSON, so the mode is sent as a quoted string.
    app.emit("show-overlay", nlohmann::json(mode).dump());
}

// A null window, a hidden one and one that is not active all give false.
bool overlay_has_keyboard_focus(desktop::App & app) {
    GtkWindow * window = overlay_window(app);
    return window && gtk_widget_get_visible(GTK_WIDGET(window)) && gtk_window_is_active(window);
}

// The latest call wins: a shorter hold replaces a longer one that is still running. Hides that are
// already waiting see the new time as well.
void hold_recording_overlay(std::chrono::milliseconds duration) {
    overlay_hold_until_ms.store(steady_now_ms() + duration.count());
}

// Tells the page at once, then waits on a detached thread for the hide delay and any hold. The
// window itself is hidden on the main thread, and only if no show came in between.
void hide_recording_overlay(const std::shared_ptr<desktop::App> & app) {
    if (!app->has_window(overlay_label))
        return;
    // Noted before the event goes out, so any show from here on counts as newer than this hide.
    const auto seen = overlay_generation.load(std::memory_order_acquire);
    app->emit("hide-overlay", "null");
    auto sources = app->state<OverlaySources>();
    const auto delay = sources ? sources->hide_delay : std::chrono::milliseconds(300);
    // The thread holds the app weakly, so a waiting hide does not delay its shutdown.
    std::thread([weak = std::weak_ptr<desktop::App>(app), seen, delay] {
        std::this_thread::sleep_for(delay); // resumes after signals with the remaining time
        // The hold is read again after each sleep because it may have been moved meanwhile. With
        // 500 ms left the thread sleeps 500 ms, and goes round again if a new hold was set in that
        // time.
        for (std::int64_t held; (held = overlay_hold_until_ms.load() - steady_now_ms()) > 0;)
            std::this_thread::sleep_for(std::chrono::milliseconds(held));
        auto alive = weak.lock();
        if (!alive)
            return;
        // Compared after both waits, so a show during either of them cancels the hide.
        if (overlay_generation.load(std::memory_order_acquire) != seen) {
            auto & log = commands::target_log(overlay_target);
            if (log.should_log(spdlog::level::debug))
                log.debug("Skipping stale overlay hide: a newer session is showing the overlay");
            return;
        }
        // GTK may be used from the main thread only. The app is captured weakly again because it
        // may be gone by the time the task runs.
        alive->post_to_main([weak] {
            if (auto app = weak.lock())
                (void)app->hide_window(overlay_label);
        });
    }).detach();
}

} // namespace sonvera::overlay
