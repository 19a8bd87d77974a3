/*
 * Runs pactl for a JSON list of sinks and turns it into devices, keeping the order of the array. A
 * tool that fails or output that is not an array is an error, while a single malformed entry is
 * skipped.
 */
#include "managers/audio/output_devices.h"

#include "managers/audio/system_tool.h"
#include "json/reader.h"

namespace sonvera::audio {

std::expected<std::vector<OutputDevice>, std::string> list_output_devices() {
    auto ran = run_system_tool({"pactl", "--format=json", "list", "sinks"});
    if (!ran)
        return std::unexpected("Failed to run pactl: " + ran.error());
    if (ran->exit_status != 0)
        return std::unexpected("pactl list sinks failed with status " + std::to_string(ran->exit_status));
    auto parsed = json::parse(ran->output);
    if (!parsed || !parsed->is_array())
        return std::unexpected(std::string("pactl gave no sink list"));
    std::vector<OutputDevice> devices;
    for (const auto & entry : parsed->as_array()) {
        if (!entry.is_object())
            continue;
        // Playback opens a device by this name, so an entry without it is dropped; a missing
        // description just leaves the display name empty.
        const auto * sink = entry.as_object().find("name");
        if (!sink || !sink->is_string())
            continue;
        OutputDevice device{std::nullopt, sink->as_string()};
        if (const auto * description = entry.as_object().find("description");
            description && description->is_string())
            device.name = description->as_string();
        devices.push_back(std::move(device));
    }
    return devices;
}

} // namespace sonvera::audio
