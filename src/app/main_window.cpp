#include "app/main_window.h"

#include "app/context.h"
#include "tray/tray_state.h"

#include <gtk/gtk.h>

#include <spdlog/spdlog.h>

namespace sonvera::app {

desktop::WindowOptions main_window_options() {
    return desktop::WindowOptions{.label = main_window_label,
                                  .url = "/",
                                  .title = product_name,
                                  .width = 720,
                                  .height = 600,
                                  // No minimum size: a tiling desktop gives the window whatever room it
                                  // has and shows only that much of a larger one; the page scrolls instead.
                                  .min_width = 0,
                                  .min_height = 0,
                                  .resizable = true,
                                  .maximizable = true,
                                  .visible = false};
}

// GTK sizes a window by its content, so the title bar needs no allowance here.
std::expected<void, std::string> create_main_window(desktop::App & app) {
    return app.create_window(main_window_options());
}

void show_main_window(desktop::App & app) {
    if (!app.has_window(main_window_label)) {
        std::string labels;
        for (auto & label : app.window_labels()) {
            if (!labels.empty())
                labels.append(", ");
            labels.append("\"").append(label).append("\"");
        }
        spdlog::error("Main window not found. Webview labels: [{}]", labels);
        return;
    }
    if (auto done = app.unminimize_window(main_window_label); !done)
        spdlog::error("Failed to unminimize webview window: {}", done.error());
    if (auto done = app.show_window(main_window_label); !done)
        spdlog::error("Failed to show webview window: {}", done.error());
    if (auto done = app.focus_window(main_window_label); !done)
        spdlog::error("Failed to focus webview window: {}", done.error());
}

bool main_window_is_light(desktop::App & app) {
    auto dark = app.window_is_dark(main_window_label);
    return dark && !*dark;
}

void on_main_window_event(desktop::App & app, const std::string & label, const desktop::WindowEvent & event) {
    switch (event.kind) {
    case desktop::WindowEventKind::close_requested:
        // The window stays alive; the tray brings it back. A hidden window has no taskbar entry, so
        // without a tray host to show the icon it is minimised instead and stays reachable.
        if (systray::tray_shown(app))
            (void)app.hide_window(label);
        else if (auto * window = static_cast<GtkWindow *>(app.native_window(label)))
            gtk_window_iconify(window);
        break;
    case desktop::WindowEventKind::theme_changed:
        spdlog::info("Theme changed to: {}", event.dark ? "Dark" : "Light");
        break;
    default:
        break;
    }
}

} // namespace sonvera::app
