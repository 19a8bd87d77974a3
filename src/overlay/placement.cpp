/*
 * Computes the overlay's top-left corner in logical points from a snapshot of the displays,
 * without calling the window system. The first monitor that contains the pointer is chosen, then
 * the main one; with neither there is no position.
 */
#include "overlay/placement.h"

namespace sonvera::overlay {

namespace {

// The far edges are exclusive: a monitor 1280 wide at 0 covers 0 to 1279. Sums are made in 64 bits
// so that they cannot overflow.
bool contains(const Monitor & monitor, std::int32_t px, std::int32_t py) {
    const auto x0 = static_cast<std::int64_t>(static_cast<std::int32_t>(monitor.x / monitor.scale));
    const auto y0 = static_cast<std::int64_t>(static_cast<std::int32_t>(monitor.y / monitor.scale));
    const auto w = static_cast<std::int64_t>(static_cast<std::uint32_t>(monitor.width / monitor.scale));
    const auto h = static_cast<std::int64_t>(static_cast<std::uint32_t>(monitor.height / monitor.scale));
    return x0 <= px && px < x0 + w && y0 <= py && py < y0 + h;
}

} // namespace

std::optional<LogicalPoint> overlay_position_for(const Displays & displays,
                                                 settings::OverlayPosition position, double width,
                                                 double height) {
    const Monitor * chosen = nullptr;
    if (displays.pointer)
        for (const auto & monitor : displays.monitors)
            if (monitor.scale > 0 && contains(monitor, displays.pointer->first, displays.pointer->second)) {
                chosen = &monitor;
                break;
            }
    if (!chosen && displays.main)
        chosen = &*displays.main;
    // Written as a negation so that a NaN scale is refused as well.
    if (!chosen || !(chosen->scale > 0))
        return std::nullopt;
    const double s = chosen->scale;
    LogicalPoint point;
    // At x 2560, width 2048 and scale 2, a 256-point overlay gets 1280 + (1024 - 256) / 2 = 1664.
    point.x = chosen->x / s + (chosen->width / s - width) / 2;
    if (position == settings::OverlayPosition::top)
        point.y = chosen->y / s + top_margin;
    else
        point.y = (static_cast<double>(chosen->work_y) + chosen->work_height) / s - height - bottom_margin;
    return point;
}

} // namespace sonvera::overlay
