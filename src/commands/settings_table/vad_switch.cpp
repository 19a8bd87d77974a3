/*
 * Swaps the detector under a single hold of the manager's state lock. The new detector is built
 * before the stream is touched, so a failed build leaves the running one as it was. The old
 * detector stays in `previous` until the stream runs again, because the rollback needs it.
 */
#include "commands/settings_table/vad_switch.h"

#include "commands/settings_table/log.h"

#include <fmt/format.h>

namespace sonvera::commands {

std::expected<void, std::string> set_vad_backend(VadSwitchTarget & audio, settings::VadBackend backend) {
    const auto state = audio.lock_state();
    if (audio.recording_in_progress())
        return std::unexpected(std::string("Cannot change the VAD backend while recording"));
    auto built = audio.build_capture_vad(backend);
    if (!built)
        return std::unexpected(built.error());
    // Read before the stop, which would change the answer. A stream that was closed stays closed,
    // and the new detector waits in the slot.
    const bool was_open = audio.microphone_stream_open();
    audio.cancel_pending_idle_close();
    if (was_open)
        audio.stop_microphone_stream();
    auto previous = audio.exchange_detector(std::move(*built));
    const auto name = settings::debug_name(backend);
    if (was_open) {
        if (auto started = audio.start_microphone_stream(); !started) {
            // The new detector goes; the old one and the stream come back.
            audio.exchange_detector(std::move(previous));
            // A failure here is logged; the caller still gets the first error.
            if (auto restored = audio.start_microphone_stream(); !restored)
                target_log(audio_manager_target)
                    .error("Failed to restore microphone stream after VAD backend change failed: {}",
                           restored.error());
            return std::unexpected(
                fmt::format("Failed to reopen microphone with {} VAD: {}", name, started.error()));
        }
    }
    target_log(audio_manager_target).info("VAD backend changed to {}", name);
    previous.vad.reset();
    return {};
}

} // namespace sonvera::commands
