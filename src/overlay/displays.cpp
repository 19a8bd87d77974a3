// The monitors and the pointer as GDK sees them, in the placement's physical form.
#include "overlay/overlay.h"

#include <gtk/gtk.h>

namespace sonvera::overlay {

namespace {

// Scaling here is undone later, when overlay_position_for divides by the same scale. A monitor of
// 1024x768 pixels at x 1280 with scale 2 is stored as 2048x1536 at x 2560.
Monitor from_gdk(GdkMonitor * monitor) {
    GdkRectangle area{}, work{};
    gdk_monitor_get_geometry(monitor, &area);
    gdk_monitor_get_workarea(monitor, &work);
    // Placement divides by the scale and rejects a monitor whose scale is not positive, so it is
    // kept at 1 or more.
    const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    // GDK reports application (logical) pixels; the record is physical.
    return Monitor{.width = static_cast<std::uint32_t>(area.width * scale),
                   .height = static_cast<std::uint32_t>(area.height * scale),
                   .x = area.x * scale,
                   .y = area.y * scale,
                   .work_x = work.x * scale,
                   .work_y = work.y * scale,
                   .work_width = static_cast<std::uint32_t>(work.width * scale),
                   .work_height = static_cast<std::uint32_t>(work.height * scale),
                   .scale = static_cast<double>(scale)};
}

} // namespace

// With no default display the result stays empty, overlay_position_for then finds no monitor, and
// no overlay window is created.
Displays gdk_displays() {
    Displays displays;
    GdkDisplay * display = gdk_display_get_default();
    if (!display)
        return displays;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
        if (GdkMonitor * monitor = gdk_display_get_monitor(display, i))
            displays.monitors.push_back(from_gdk(monitor));
    // GDK can report no primary monitor, as is usual on Wayland. The first monitor then stands in,
    // so the placement still has a fallback when the pointer is on none of them.
    GdkMonitor * primary = gdk_display_get_primary_monitor(display);
    if (!primary && gdk_display_get_n_monitors(display) > 0)
        primary = gdk_display_get_monitor(display, 0);
    if (primary)
        displays.main = from_gdk(primary);
    if (GdkSeat * seat = gdk_display_get_default_seat(display))
        if (GdkDevice * pointer = gdk_seat_get_pointer(seat)) {
            int x = 0, y = 0;
            // GDK gives this in application pixels, the unit contains() compares in, so unlike the
            // monitor's fields it is not multiplied by the scale.
            gdk_device_get_position(pointer, nullptr, &x, &y);
            displays.pointer = std::make_pair(x, y);
        }
    return displays;
}

} // namespace sonvera::overlay

#include "settings/store.h"

namespace sonvera::overlay {

void manage_overlay_sources(const std::shared_ptr<desktop::App> & app) {
    auto sources = std::make_shared<OverlaySources>();
    sources->displays = gdk_displays;
    // The app will own this function through its managed state. A shared pointer here would make
    // the two keep each other alive.
    sources->overlay_position = [weak = std::weak_ptr<desktop::App>(app)] {
        auto alive = weak.lock();
        auto env = alive ? alive->state<settings::SettingsEnvironment>() : nullptr;
        if (!env)
            return settings::OverlayPosition::bottom;
        auto loaded = settings::get_settings(*env);
        return loaded ? loaded->overlay_position : settings::OverlayPosition::bottom;
    };
    app->manage(std::move(sources));
}

} // namespace sonvera::overlay
