/*
 * Brings the main window's theme and the recording overlay's position in line with the settings,
 * with the window calls made on the main thread. Work posted there holds the application weakly,
 * so a queued task does not keep it alive and does nothing once it is gone.
 */
#include "commands/settings_table/window_appliers.h"

#include "commands/settings_table/log.h"

namespace sonvera::commands {
namespace {

// The overlay's normal size, for a window that cannot tell its own.
constexpr double overlay_width = 256;
constexpr double overlay_height = 50;

void theme_on_main_thread(desktop::App & app, WindowRequests & windows, settings::Theme theme) {
    if (!windows.exists(app, main_window))
        return;
    if (auto requested = windows.request_theme(app, main_window, theme); !requested)
        target_log(settings_commands_target).warn("Failed to apply window theme: {}", requested.error());
}

void move_overlay(desktop::App & app, const SettingServices & services) {
    auto & windows = *services.windows;
    if (!windows.exists(app, overlay_window))
        return;
    // The position is computed in logical units: an inner size of 512 x 100 at scale 2 gives 256 x
    // 50. If either query fails, or the scale is not positive, both defaults stay, so the two
    // sources never mix.
    double width = overlay_width, height = overlay_height;
    auto size = windows.inner_size(app, overlay_window);
    auto scale = size ? windows.scale_factor(app, overlay_window) : std::expected<double, std::string>();
    if (size && scale && *scale > 0) {
        width = size->width / *scale;
        height = size->height / *scale;
    }
    // Without a position the overlay stays where it is.
    if (auto position = services.overlay_position_on_cursor_monitor(width, height))
        (void)windows.set_position(app, overlay_window, *position);
}

} // namespace

void apply_window_theme(desktop::App & app, const SettingServices & services, settings::Theme theme) {
    // Already on the main thread, the request is made before this returns.
    if (app.on_main_thread()) {
        theme_on_main_thread(app, *services.windows, theme);
        return;
    }
    std::weak_ptr<desktop::App> weak = app.shared_from_this();
    app.post_to_main([weak, windows = services.windows, theme] {
        if (auto alive = weak.lock())
            theme_on_main_thread(*alive, *windows, theme);
    });
}

void reposition_overlay(desktop::App & app, std::shared_ptr<const SettingServices> services) {
    std::weak_ptr<desktop::App> weak = app.shared_from_this();
    app.post_to_main([weak, services = std::move(services)] {
        if (auto alive = weak.lock())
            move_overlay(*alive, *services);
    });
}

} // namespace sonvera::commands
