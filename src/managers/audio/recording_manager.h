#pragma once

// The one owner of the microphone: the capture engine, the detector each recording borrows, the output
// mute while recording, and the keep-open policy of the stream.

#include "audio_toolkit/audio/sink.h"
#include "managers/audio/audio_app.h"
#include "managers/audio/device_resolution.h"
#include "managers/audio/output_mute.h"

#include <recorder/recorder.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace sonvera::audio {

enum class MicrophoneMode : std::uint8_t { AlwaysOn = 0, OnDemand = 1 };
enum class VadGating : std::uint8_t { Off, Short, Long };

struct RecordingIdle {};
struct RecordingActive {
    std::string binding_id;
};
struct RecordingStopping {};
using RecordingStatus = std::variant<RecordingIdle, RecordingActive, RecordingStopping>;

struct VadEmpty {};
struct VadReady {
    audio_toolkit::CaptureVad detector;
};
struct VadLent {
    std::size_t frame_size = 0;
};
using VadSlot = std::variant<VadEmpty, VadReady, VadLent>;

struct MuteState {
    bool did_mute = false;
    std::optional<bool> previous_muted;
};

// Why a recording did not start; `cause` is the engine's error behind "Failed to start recorder".
struct StartError {
    std::string message;
    std::optional<recorder::RecorderError> cause;
};

struct StartedRecording {
    std::uint64_t id = 0;
    std::future<void> ready; // fires when the first audio chunk arrives
};

// What the manager runs against; the defaults are the application's.
struct AudioManagerParts {
    std::shared_ptr<const AudioAppHandle> app;
    DeviceEnvironment devices = default_device_environment();
    audio_toolkit::VadEnvironment vad;
    OutputMuteControl mute = pulse_output_mute();
    audio_toolkit::LiveAudioCallback live_audio; // the transcription manager's live feed, when there is one
    std::chrono::milliseconds idle_close_delay = std::chrono::seconds(30);
    // When the always-on stream cannot be opened at creation, keep the manager in open-on-demand mode
    // (the next recording tries the microphone again) instead of failing.
    bool fall_back_to_on_demand = false;
    // Told, on a thread of the capture engine, when the microphone fails while `binding_id` records: the
    // recording should end now; its samples up to the failure are kept.
    std::function<void(const std::string & binding_id, const recorder::RecorderError & error)> microphone_lost;
};

class AudioRecordingManager : public std::enable_shared_from_this<AudioRecordingManager> {
public:
    // Opens the stream at once in always-on mode; its failure is the construction error.
    static std::expected<std::shared_ptr<AudioRecordingManager>, recorder::RecorderError>
    create(AudioManagerParts parts);
    ~AudioRecordingManager();
    AudioRecordingManager(const AudioRecordingManager &) = delete;
    AudioRecordingManager & operator=(const AudioRecordingManager &) = delete;

    std::expected<void, recorder::RecorderError> start_microphone_stream();
    void stop_microphone_stream();
    std::expected<void, std::string> preload_vad();
    void return_vad(audio_toolkit::CaptureVad detector);
    void schedule_idle_close();
    void apply_mute();
    void remove_mute();
    void set_system_output_muted(bool muted);

    std::expected<void, std::string> update_mode(MicrophoneMode mode);
    std::expected<void, std::string> set_channel(std::optional<std::uint16_t> channel);
    std::expected<void, std::string> reopen_for_device_change();
    std::expected<void, std::string> set_vad_backend(settings::VadBackend backend);

    std::expected<StartedRecording, StartError> try_start_recording(const std::string & binding_id,
                                                                    VadGating gating);
    // The samples recorded for `binding_id` (16 kHz mono), or none when it is not the recording binding
    // or a cancel came since `cancel_generation_at_request`.
    std::optional<std::vector<float>> stop_recording(const std::string & binding_id,
                                                     std::uint64_t cancel_generation_at_request);
    // Whether a recording was active when the cancel began.
    bool cancel_recording();

    // The pieces of a detector switch, for a settings command that runs the switch itself (the same steps
    // as set_vad_backend). Everything but lock_status expects the status lock held by the caller.
    std::unique_lock<std::mutex> lock_status() { return std::unique_lock(status_lock_); }
    bool recording_in_progress_locked() const { return !std::holds_alternative<RecordingIdle>(status_); }
    std::expected<audio_toolkit::CaptureVad, std::string>
    build_capture_vad(settings::VadBackend backend) const {
        return build_detector(backend);
    }
    void cancel_pending_idle_close() { raise_idle_generation(); }
    // Puts `detector` in the slot (one without a detector empties it) and answers a ready detector the
    // slot held, or one without a detector.
    audio_toolkit::CaptureVad exchange_detector(audio_toolkit::CaptureVad detector);

    // Readings for the pipeline, the commands and diagnostics.
    MicrophoneMode mode() const;
    bool is_stream_open() const;
    bool is_recording() const { return recording_active_.load(std::memory_order_acquire); }
    std::uint64_t recording_counter() const { return recording_counter_.load(std::memory_order_acquire); }
    std::uint64_t cancel_generation() const { return cancel_generation_.load(std::memory_order_acquire); }
    // The cancel counter itself, kept alive with the manager, for a step that checks it after the manager's
    // caller has gone (the text output).
    std::shared_ptr<const std::atomic<std::uint64_t>> cancel_generation_handle() {
        return std::shared_ptr<const std::atomic<std::uint64_t>>(shared_from_this(), &cancel_generation_);
    }
    bool last_recording_silent() const { return last_recording_silent_.load(std::memory_order_acquire); }
    std::optional<std::uint16_t> selected_channel() const;
    // The open engine's stream, for diagnostics; none while closed.
    std::optional<recorder::StreamInfo> stream_info() const;
    const std::shared_ptr<const AudioAppHandle> & app() const { return parts_.app; }
    // The names of the parts' hooks that were left empty.
    std::vector<std::string> unconnected_hooks() const;

private:
    explicit AudioRecordingManager(AudioManagerParts parts);

    std::expected<void, recorder::RecorderError> open_stream_locked();
    void close_stream_locked();
    void close_engine(recorder::CaptureEngine engine);
    void remove_mute_quietly();
    void remove_mute_impl(bool log);
    void apply_mode_after_recording();
    std::expected<audio_toolkit::CaptureVad, std::string> build_detector(settings::VadBackend backend) const;
    std::vector<float> finish_recording(recorder::CaptureEngine & engine);
    void raise_idle_generation() { idle_generation_.fetch_add(1, std::memory_order_acq_rel); }
    void microphone_failed(std::uint64_t stream_generation, const recorder::RecorderError & error);

    AudioManagerParts parts_;
    audio_toolkit::LevelCallback level_callback_;

    mutable std::mutex status_lock_;
    RecordingStatus status_ = RecordingIdle{};
    mutable std::mutex mode_lock_;
    MicrophoneMode mode_ = MicrophoneMode::OnDemand;
    mutable std::mutex stream_lock_;
    bool stream_open_ = false;
    mutable std::mutex recorder_lock_;
    std::optional<recorder::CaptureEngine> recorder_;
    std::mutex vad_lock_;
    VadSlot vad_ = VadEmpty{};
    mutable std::mutex channel_lock_;
    std::optional<std::uint16_t> selected_channel_;
    std::mutex engine_recording_lock_;
    bool engine_recording_ = false;
    std::mutex mute_lock_;
    MuteState mute_;
    DeviceCache device_cache_;

    std::atomic<std::uint64_t> idle_generation_{0};
    std::atomic<std::uint64_t> cancel_generation_{0};
    // Counts stream opens and closes. A failure report names the stream it came from; one from a stream
    // already closed (the report arrives on its own thread, late) must not end the next recording.
    std::shared_ptr<std::atomic<std::uint64_t>> stream_generation_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::atomic<bool> recording_active_{false};
    std::atomic<std::uint64_t> recording_counter_{0};
    std::atomic<bool> last_recording_silent_{false};
};

std::string_view vad_backend_label(settings::VadBackend backend);

} // namespace sonvera::audio
