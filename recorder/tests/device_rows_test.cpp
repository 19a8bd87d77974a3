// Listing rules: ids, occurrences and the default device.

#include "backend/device_rows.h"

#include <gtest/gtest.h>

namespace recorder {
namespace {

// Feeds one list of raw devices through build_device_rows and checks how each row is identified. A
// device with its own back-end name gets a stable id, as in "pulseaudio:bt.src"; the others get
// their display name, or "Unknown", plus a counter kept per name.
TEST(DeviceRows, IdsFromNamesOrCountersOfSameNamedDevices) {
    const std::vector<RawInputDevice> raw = {
        {1, "Headset", {}, 1, false},
        {2, "Headset", {}, 2, false},
        {3, {}, {}, {}, false},
        {4, "Headset", "bt.src", 1, false},
        {5, "Monitor of Out", "out.monitor", 2, true},
        {6, {}, {}, {}, false},
    };
    const auto rows = build_device_rows(raw, std::string("bt.src"), "pulseaudio", "PulseAudio", true);
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0].device.id, "Headset#0");
    EXPECT_EQ(rows[1].device.id, "Headset#1");
    EXPECT_EQ(rows[2].device.id, "Unknown#0");
    EXPECT_EQ(rows[5].device.id, "Unknown#1");
    EXPECT_EQ(rows[3].device.id, "pulseaudio:bt.src");
    // A device with a stable id still takes a number among its namesakes: this is the third
    // Headset, so its occurrence is 2 although no "Headset#2" id exists.
    EXPECT_EQ(rows[3].device.occurrence, 2u);
    EXPECT_TRUE(rows[3].device.id_is_stable);
    EXPECT_FALSE(rows[0].device.id_is_stable);
    EXPECT_TRUE(rows[3].device.is_default);
    EXPECT_FALSE(rows[4].device.is_default);
    EXPECT_TRUE(rows[4].device.is_monitor);
    EXPECT_EQ(rows[4].device.channels, 2);
    EXPECT_EQ(rows[4].device.backend, "PulseAudio");
    // Without channel counts (the lookup for open), none are filled; without a default, none is marked.
    const auto lookup = build_device_rows(raw, std::nullopt, "pulseaudio", "PulseAudio", false);
    for (const DeviceRow & r : lookup) {
        EXPECT_FALSE(r.device.channels);
        EXPECT_FALSE(r.device.is_default);
    }
}

} // namespace
} // namespace recorder
