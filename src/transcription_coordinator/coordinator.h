#pragma once
// `TranscriptionCoordinator`: the sending end that lives in the shared state, and the thread body that
// handles the messages one at a time.

#include "transcription_coordinator/channel.h"

#include <functional>
#include <memory>
#include <string_view>
#include <thread>

namespace sonvera::transcription_coordinator {

class TranscriptionCoordinator {
public:
    explicit TranscriptionCoordinator(CoordinatorSender sender) : sender_(std::move(sender)) {}

    // Never blocks; a closed channel drops the input with a warning.
    void send_input(std::string_view binding_id, std::string_view hotkey, bool is_pressed,
                    ShortcutActivation activation, std::chrono::nanoseconds hold_threshold,
                    bool external) const;
    void send_cancel(bool was_active) const;
    void notify_pipeline_finished() const;
    // Ends the recording of `binding_id`, when it is the one under way, as its own stop would.
    void send_recording_lost(std::string_view binding_id) const;

private:
    void send(CoordinatorMessage message) const;
    CoordinatorSender sender_;
};

// The coordinator thread's body: handles messages until every sender is gone. `now` is read when each
// message or time-out is handled.
void run_coordinator(
    CoordinatorReceiver receiver, std::shared_ptr<CoordinatorPorts> ports,
    std::function<Instant()> now = [] { return Clock::now(); });

struct StartedCoordinator {
    std::shared_ptr<TranscriptionCoordinator> coordinator;
    std::thread thread; // ends once the coordinator and every copy of its sender are dropped
};
StartedCoordinator start_coordinator(std::shared_ptr<CoordinatorPorts> ports);

} // namespace sonvera::transcription_coordinator
