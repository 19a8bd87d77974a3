#pragma once
// Where the overlay goes: centred on the monitor under the pointer, near its top edge or above the
// bottom of its work area.

#include "settings/enums.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace sonvera::overlay {

// One display in physical pixels; physical values divided by the scale give logical points.
struct Monitor {
    std::uint32_t width = 0, height = 0;
    std::int32_t x = 0, y = 0;
    std::int32_t work_x = 0, work_y = 0;
    std::uint32_t work_width = 0, work_height = 0;
    double scale = 1.0;
};

// The overlay's distance from the top edge of the monitor, or from the bottom of its work area.
inline constexpr double top_margin = 46;
inline constexpr double bottom_margin = 15;

struct LogicalPoint {
    double x = 0;
    double y = 0;
    friend bool operator==(const LogicalPoint &, const LogicalPoint &) = default;
};

struct Displays {
    std::optional<std::pair<std::int32_t, std::int32_t>>
        pointer;                   // logical, origin top-left of the main display
    std::vector<Monitor> monitors; // in the system's order
    std::optional<Monitor> main;
};

// The logical top-left for an overlay of the given logical size; none when no monitor is known.
std::optional<LogicalPoint> overlay_position_for(const Displays & displays,
                                                 settings::OverlayPosition position, double width,
                                                 double height);

} // namespace sonvera::overlay
