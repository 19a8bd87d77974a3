/*
 * Checks the rate limit and the JSON form of the level events. The limiter keeps its time in a
 * global, so each test that uses it sets that back to 0 first.
 */
#include "overlay/overlay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sonvera::overlay {
namespace {

TEST(MicLevel, ThinsToOneEventPer33Milliseconds) {
    last_mic_level_emit_ms = 0;
    const std::uint64_t start = 1'700'000'000'000;
    int sent = 0;
    for (std::uint64_t t = start; t < start + 400; t += 10)
        sent += take_mic_level_slot(t) ? 1 : 0;
    // The calls come every 10 ms, so the first at least 33 ms later is at 40; slots fall at 0, 40
    // and so on to 360.
    EXPECT_EQ(sent, 10); // one every 40 ms
}

TEST(MicLevel, ClockMovedBackStopsEventsUntilItPassesTheLastOne) {
    last_mic_level_emit_ms = 0;
    const std::uint64_t t = 1'700'000'000'000;
    EXPECT_TRUE(take_mic_level_slot(t));
    EXPECT_FALSE(take_mic_level_slot(t - 3'600'000));
    // The refused earlier time was not stored, so the limit still counts from t.
    EXPECT_FALSE(take_mic_level_slot(t + 32));
    EXPECT_TRUE(take_mic_level_slot(t + 33));
}

TEST(MicLevel, VectorAsJson) {
    EXPECT_EQ(mic_level_json({}), "[]");
    const float levels[] = {0.5f, 0.125f, std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(), 0.1f};
    EXPECT_EQ(mic_level_json(levels), "[0.5,0.125,null,null,0.1]");
}

} // namespace
} // namespace sonvera::overlay
