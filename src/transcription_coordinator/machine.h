#pragma once
// The coordinator's state machine: every message is handled with the instant at which the coordinator
// thread took it, so the mode table, the debounce and the held-back release run on any clock.

#include "settings/enums.h"
#include "transcription_coordinator/recording_state.h"

#include <chrono>
#include <optional>
#include <string>
#include <variant>

namespace sonvera::transcription_coordinator {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using settings::ShortcutActivation;

inline constexpr std::chrono::milliseconds release_hold_back{50};
inline constexpr std::chrono::milliseconds press_debounce{30};

struct CoordinatorInput {
    std::string binding_id;
    std::string hotkey;
    std::chrono::nanoseconds hold_threshold{0};
    bool is_pressed = false;
    bool external = false;
    ShortcutActivation activation = ShortcutActivation::toggle;
};

struct CancelMessage {
    bool was_active = false;
};
struct PipelineFinishedMessage {};
// The microphone failed while recording: the recording ends as if its binding had stopped it.
struct RecordingLostMessage {
    std::string binding_id;
};
using CoordinatorMessage =
    std::variant<CoordinatorInput, CancelMessage, PipelineFinishedMessage, RecordingLostMessage>;

struct PhaseIdle {};
struct PhaseRecording {
    std::string binding_id;
    Instant started_at;
    bool locked = false;
};
struct PhaseProcessing {};
using CoordinatorPhase = std::variant<PhaseIdle, PhaseRecording, PhaseProcessing>;

struct PendingRelease {
    std::string binding_id;
    std::string hotkey;
    Instant deadline;
    Instant released_at;
    std::chrono::nanoseconds hold_threshold{0};
};

struct RememberedPress {
    std::string binding_id;
    std::string hotkey;
    Instant pressed_at;
    bool locked = false;
};

// What the machine does to the world: the binding's action, the recording flag, the event.
class CoordinatorPorts {
public:
    virtual ~CoordinatorPorts() = default;
    // Runs the binding's `start` or `stop` from the action map; false when the binding has no action.
    virtual bool run_action(const std::string & binding_id, const std::string & hotkey, bool start) = 0;
    virtual bool is_recording() = 0;
    virtual void emit_recording_state(RecordingPhase phase) = 0;
};

class CoordinatorMachine {
public:
    explicit CoordinatorMachine(CoordinatorPorts & ports) : ports_(ports) {}

    void handle(CoordinatorMessage message, Instant now);
    // The held release's deadline passed.
    void handle_timeout();
    // Until when the next receive may wait; nothing when it waits without limit.
    std::optional<Instant> deadline() const;

    const CoordinatorPhase & phase() const { return phase_; }
    const std::optional<RememberedPress> & remembered() const { return remembered_; }
    const std::optional<PendingRelease> & pending_release() const { return pending_release_; }

private:
    void handle_input(CoordinatorInput input, Instant now);
    void handle_cancel(bool was_active);
    void handle_pipeline_finished();
    void handle_recording_lost(const std::string & binding_id);
    void on_release(const std::string & binding_id, const std::string & hotkey, Instant released_at,
                    std::chrono::nanoseconds threshold);
    void dispatch_start(const std::string & binding_id, const std::string & hotkey);
    void dispatch_stop(const std::string & binding_id, const std::string & hotkey);
    bool recording_locked() const;
    void emit_locked_if_new(bool was_locked);

    CoordinatorPorts & ports_;
    CoordinatorPhase phase_ = PhaseIdle{};
    std::optional<PendingRelease> pending_release_;
    std::optional<RememberedPress> remembered_;
    std::optional<Instant> last_press_;
};

} // namespace sonvera::transcription_coordinator
