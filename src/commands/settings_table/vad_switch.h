#pragma once
// Switching the voice-activity detector of the running audio manager: the new detector is built, the
// microphone stream reopened around the swap when it is open, and everything rolled back when the
// reopening fails.

#include "audio_toolkit/vad/build_vad.h"
#include "settings/enums.h"

#include <expected>
#include <mutex>
#include <optional>
#include <string>

namespace sonvera::commands {

// What the switch needs of the audio recording manager.
class VadSwitchTarget {
public:
    virtual ~VadSwitchTarget() = default;
    // The manager's state lock, held by the switch from its first step to its last.
    virtual std::unique_lock<std::mutex> lock_state() = 0;
    // The rest is called with the state lock held.
    virtual bool recording_in_progress() = 0;
    virtual std::expected<audio_toolkit::CaptureVad, std::string>
    build_capture_vad(settings::VadBackend backend) = 0;
    virtual bool microphone_stream_open() = 0;
    // Increases the idle-close generation, so a pending idle close leaves the stream alone.
    virtual void cancel_pending_idle_close() = 0;
    virtual void stop_microphone_stream() = 0;
    // Puts `detector` into the detector slot and answers what the slot held; an empty slot holds a
    // CaptureVad without a detector.
    virtual audio_toolkit::CaptureVad exchange_detector(audio_toolkit::CaptureVad detector) = 0;
    virtual std::expected<void, std::string> start_microphone_stream() = 0;
};

// Blocks while the stream stops and starts: run it on the blocking pool.
std::expected<void, std::string> set_vad_backend(VadSwitchTarget & audio, settings::VadBackend backend);

} // namespace sonvera::commands
