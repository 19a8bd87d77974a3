#pragma once
// What the dictation actions need of the application. The audio manager is the real one; everything
// else is reached through these calls so that each room keeps its own.

#include "clipboard/text_output.h"
#include "managers/audio/recording_manager.h"
#include "managers/history/history_manager.h"
#include "managers/transcription/transcription_manager.h"
#include "settings/records.h"
#include "tray/tray_state.h"
#include "user_notice/user_notice.h"
#include "json/value.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sonvera::actions {

// What a stop hands to the after-stop task.
struct AfterStopRequest {
    std::string binding_id;
    bool post_process = false;
    bool stream_card = false;
    std::chrono::steady_clock::time_point stop_instant;
    std::uint64_t generation = 0; // the audio manager's cancel generation when the stop began
};

// Made shared: the short-lived threads of a dictation keep it alive.
class DictationHost : public std::enable_shared_from_this<DictationHost> {
public:
    virtual ~DictationHost() = default;

    virtual settings::AppSettings settings() const = 0;
    virtual std::shared_ptr<audio::AudioRecordingManager> audio() = 0;

    // The transcription manager.
    virtual void load_selected_model_in_background() = 0;
    virtual bool model_loaded() const = 0;
    virtual std::expected<std::filesystem::path, std::string>
    model_path(const std::string & model_id) const = 0;
    // Whether the model streams; nothing when the model manager does not know it.
    virtual std::optional<bool> model_supports_streaming(const std::string & model_id) const = 0;
    virtual void start_live_transcription() = 0;
    virtual void close_live_feed() = 0;
    virtual bool live_active() const = 0;
    // The batch transcription with the text clean-up (custom words, filler words, Chinese script).
    virtual std::expected<transcription::TranscriptionResult, transcription::TranscriptionFailure>
    transcribe(std::chrono::steady_clock::time_point start, std::vector<float> samples) = 0;
    // The rewrite by the language model; nothing for every refusal and failure.
    virtual std::optional<std::string> post_process(const settings::AppSettings & settings,
                                                    std::string_view transcript) = 0;
    virtual std::shared_ptr<history::HistoryManager> history() = 0;
    // Starts the text output step on its own thread; false when the thread could not be started.
    virtual bool start_paste(clipboard::PasteJob job) = 0;
    // Abandons the engine request in flight (the busy worker is stopped).
    virtual void abandon_engine_request() = 0;
    virtual void maybe_unload_after_transcription(std::string_view reason) = 0;

    // Display and events.
    virtual void set_tray_state(systray::TrayIconState state) = 0;
    // Shows the overlay in `state` on the main thread without waiting.
    virtual void show_overlay(std::string state) = 0;
    virtual void hide_overlay() = 0;
    // Keeps the overlay up for `duration` past the next hide, so that a notice on it can be read.
    virtual void hold_overlay(std::chrono::milliseconds duration) = 0;
    virtual void emit_recording_ready() = 0;
    // A notice for the user where the user is (a desktop notification, the main window).
    virtual void tell_user(user_notice::UserNotice) {}
    // Sends an event to every window; the error says why it could not.
    virtual std::expected<void, std::string> emit(std::string_view event, const json::Value & payload) = 0;

    // Shortcuts: the secure-input mark of the cancel binding, and the scheduled reconciliation of the
    // cancel binding with `cancel_shortcut_wanted`.
    virtual void set_secure_input_cancel_active(bool active) = 0;
    virtual void schedule_reconcile_cancel_shortcut() = 0;

    // The coordinator, when there is one.
    virtual void send_coordinator_cancel(bool was_active) = 0;
    // Ends the recording of `binding_id` through the coordinator, as its stop would.
    virtual void send_coordinator_recording_lost(const std::string & binding_id) = 0;
    virtual void send_pipeline_finished() = 0;

    // Runs a short-lived job (the detector pre-load, the readiness wait) on a thread of its own.
    virtual void run_in_background(std::function<void()> job) = 0;
    // Runs the after-stop task for a stopped dictation, without waiting for it.
    virtual void spawn_after_stop_task(AfterStopRequest request) = 0;

    // The kinds of history loss the user has been told of since a dictation was last kept whole.
    std::atomic<unsigned> history_losses_told{0};
};

} // namespace sonvera::actions
