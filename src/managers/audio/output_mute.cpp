/*
 * Builds the pair of functions that read and set the default sink's mute switch, both by running
 * pactl.
 */
#include "managers/audio/output_mute.h"

#include "managers/audio/system_tool.h"

#include <string>

namespace sonvera::audio {
namespace {

std::optional<bool> read_default_sink_mute() {
    auto ran = run_system_tool({"pactl", "get-sink-mute", "@DEFAULT_SINK@"});
    if (!ran || ran->exit_status != 0)
        return std::nullopt;
    // "Mute: yes" / "Mute: no"; pactl translates the word, so anything else is unknown.
    std::string text = ran->output;
    // The exact comparisons below need the trailing newline gone: "Mute: yes\n" becomes "Mute:
    // yes". Text in another language matches neither and is reported as unknown.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    if (text == "Mute: yes")
        return true;
    if (text == "Mute: no")
        return false;
    return std::nullopt;
}

} // namespace

OutputMuteControl pulse_output_mute() {
    return OutputMuteControl{
        read_default_sink_mute, [](bool muted) {
            (void)run_system_tool({"pactl", "set-sink-mute", "@DEFAULT_SINK@", muted ? "1" : "0"});
        }};
}

} // namespace sonvera::audio
