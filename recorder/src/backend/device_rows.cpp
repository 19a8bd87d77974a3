/*
 * Turns raw device records into listing rows in one pass, keeping the order of the input. A map of
 * the names met so far supplies the counter that tells same-named devices apart.
 */
#include "backend/device_rows.h"

#include <map>

namespace recorder {

std::vector<DeviceRow> build_device_rows(std::span<const RawInputDevice> devices,
                                         const std::optional<std::string> & default_uid,
                                         std::string_view id_word, std::string_view backend_name,
                                         bool with_channels) {
    std::vector<DeviceRow> rows;
    std::map<std::string, std::uint32_t> seen;
    for (const RawInputDevice & raw : devices) {
        DeviceRow row;
        row.index = raw.index;
        row.uid = raw.uid;
        InputDevice & d = row.device;
        d.name = raw.name.value_or("Unknown");
        // Devices with a uid are counted too: if three are called "Mic", they get 0, 1 and 2, and
        // the third, if it has no uid, gets the id "Mic#2".
        d.occurrence = seen[d.name]++;
        d.backend = std::string(backend_name);
        if (raw.uid) {
            d.id = std::string(id_word) + ":" + *raw.uid;
            d.id_is_stable = true;
            d.is_default = default_uid && *default_uid == *raw.uid;
        } else {
            d.id = d.name + "#" + std::to_string(d.occurrence);
        }
        if (with_channels)
            d.channels = raw.channels;
        d.is_monitor = raw.is_monitor;
        rows.push_back(std::move(row));
    }
    return rows;
}

} // namespace recorder
