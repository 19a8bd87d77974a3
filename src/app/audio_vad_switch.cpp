/*
 * Lets the settings code swap the voice detector of the running recording manager without knowing
 * that class: each call is passed on to the manager, and the order of the steps is left to the
 * caller.
 */
#include "app/audio_vad_switch.h"

namespace sonvera::app {

namespace {

class AudioVadSwitch final : public commands::VadSwitchTarget {
public:
    explicit AudioVadSwitch(std::shared_ptr<audio::AudioRecordingManager> manager)
        : manager_(std::move(manager)) {}

    std::unique_lock<std::mutex> lock_state() override { return manager_->lock_status(); }
    // Uses the manager's query for callers that already hold the status lock, so take lock_state()
    // first and keep it during the call.
    bool recording_in_progress() override { return manager_->recording_in_progress_locked(); }
    std::expected<audio_toolkit::CaptureVad, std::string>
    build_capture_vad(settings::VadBackend backend) override {
        return manager_->build_capture_vad(backend);
    }
    bool microphone_stream_open() override { return manager_->is_stream_open(); }
    void cancel_pending_idle_close() override { manager_->cancel_pending_idle_close(); }
    void stop_microphone_stream() override { manager_->stop_microphone_stream(); }
    audio_toolkit::CaptureVad exchange_detector(audio_toolkit::CaptureVad detector) override {
        return manager_->exchange_detector(std::move(detector));
    }
    std::expected<void, std::string> start_microphone_stream() override {
        // The interface carries errors as plain text, so the recorder's error is turned into its
        // display form here.
        if (auto started = manager_->start_microphone_stream(); !started)
            return std::unexpected(started.error().display());
        return {};
    }

private:
    // Shared ownership keeps the manager alive for as long as the adapter exists.
    std::shared_ptr<audio::AudioRecordingManager> manager_;
};

} // namespace

std::shared_ptr<commands::VadSwitchTarget>
audio_vad_switch(std::shared_ptr<audio::AudioRecordingManager> manager) {
    return std::make_shared<AudioVadSwitch>(std::move(manager));
}

} // namespace sonvera::app
