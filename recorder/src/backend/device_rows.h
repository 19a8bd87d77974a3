#pragma once

// The device listing's rules, apart from where the devices come from: ids from the stable name where
// there is one ("<word>:<name>"), otherwise the display name with a counter of same-named devices.

#include "recorder/errors.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace recorder {

struct RawInputDevice {
    std::uint32_t index = 0;         // the platform's own handle for the device
    std::optional<std::string> name; // display name
    std::optional<std::string> uid;  // persistent name
    std::optional<std::uint16_t> channels;
    bool is_monitor = false;
};

struct DeviceRow {
    InputDevice device;
    std::uint32_t index = 0;
    std::optional<std::string> uid;
};

std::vector<DeviceRow> build_device_rows(std::span<const RawInputDevice> devices,
                                         const std::optional<std::string> & default_uid,
                                         std::string_view id_word, std::string_view backend_name,
                                         bool with_channels);

} // namespace recorder
