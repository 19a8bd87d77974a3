#include "overlay/placement.h"

#include <gtest/gtest.h>

namespace sonvera::overlay {
namespace {

using settings::OverlayPosition;

// Two displays side by side: 1280x800 at the origin, and a 2x display of 1024x768 points to its right
// whose work area leaves 40 points at the bottom for a panel.
Monitor left() {
    return Monitor{1280, 800, 0, 0, 0, 0, 1280, 800, 1.0};
}
Monitor right() {
    return Monitor{2048, 1536, 2560, 0, 2560, 0, 2048, 1456, 2.0};
}

TEST(OverlayPlacement, FollowsThePointerAcrossDisplays) {
    struct Case {
        std::optional<std::pair<std::int32_t, std::int32_t>> pointer;
        OverlayPosition position;
        double width, height;
        LogicalPoint expected;
    };
    const Case cases[] = {
        {std::pair{100, 100}, OverlayPosition::bottom, 256, 50, {512, 735}},
        {std::pair{100, 100}, OverlayPosition::top, 256, 50, {512, 46}},
        {std::pair{1300, 10}, OverlayPosition::bottom, 256, 50, {1280 + 384, 728 - 50 - 15}},
        {std::pair{1300, 10}, OverlayPosition::top, 400, 120, {1280 + 312, 46}},
        // The right edge of the first display belongs to the next one.
        {std::pair{1280, 10}, OverlayPosition::top, 256, 50, {1280 + 384, 46}},
        // Outside every display, or no pointer: the main display.
        {std::pair{5000, 10}, OverlayPosition::top, 256, 50, {512, 46}},
        {std::nullopt, OverlayPosition::top, 256, 50, {512, 46}},
    };
    for (const auto & c : cases) {
        Displays displays{c.pointer, {left(), right()}, left()};
        auto point = overlay_position_for(displays, c.position, c.width, c.height);
        ASSERT_TRUE(point);
        EXPECT_EQ(*point, c.expected) << (c.pointer ? c.pointer->first : -1);
    }
}

TEST(OverlayPlacement, BottomUsesTheWorkAreaAndNoDisplayGivesNothing) {
    Monitor tall{1920, 1080, 0, 0, 0, 0, 1920, 1000, 1.0};
    auto point = overlay_position_for(Displays{std::nullopt, {}, tall}, OverlayPosition::bottom, 256, 50);
    ASSERT_TRUE(point);
    EXPECT_EQ(point->y, 935);
    EXPECT_FALSE(
        overlay_position_for(Displays{std::pair{1, 1}, {}, std::nullopt}, OverlayPosition::top, 256, 50));
}

} // namespace
} // namespace sonvera::overlay
