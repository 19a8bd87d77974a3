/*
 * Turns calls from other threads into messages and handles them one at a time on the coordinator
 * thread. Each loop waits no longer than the machine's next deadline, then passes on either the
 * message or the time-out. The loop ends when the last sender is gone or when an exception is
 * caught.
 */
#include "transcription_coordinator/coordinator.h"

#include "transcription_coordinator/log.h"

#include <spdlog/spdlog.h>

#include <exception>

namespace sonvera::transcription_coordinator {

void TranscriptionCoordinator::send(CoordinatorMessage message) const {
    if (!sender_.send(std::move(message)))
        coordinator_log().warn("Transcription coordinator channel closed");
}

void TranscriptionCoordinator::send_input(std::string_view binding_id, std::string_view hotkey,
                                          bool is_pressed, ShortcutActivation activation,
                                          std::chrono::nanoseconds hold_threshold, bool external) const {
    // The views are copied into strings, because the message is handled after the caller has
    // returned.
    send(CoordinatorInput{std::string(binding_id), std::string(hotkey), hold_threshold, is_pressed, external,
                          activation});
}

void TranscriptionCoordinator::send_cancel(bool was_active) const {
    send(CancelMessage{was_active});
}

void TranscriptionCoordinator::notify_pipeline_finished() const {
    send(PipelineFinishedMessage{});
}

void TranscriptionCoordinator::send_recording_lost(std::string_view binding_id) const {
    send(RecordingLostMessage{std::string(binding_id)});
}

void run_coordinator(CoordinatorReceiver receiver, std::shared_ptr<CoordinatorPorts> ports,
                     std::function<Instant()> now) {
    // An exception leaving a thread's function would terminate the process. After a catch the
    // function returns and destroys `receiver`, so later sends find the channel closed and log a
    // warning.
    try {
        CoordinatorMachine machine(*ports);
        for (;;) {
            Received received = receiver.receive(machine.deadline());
            if (std::holds_alternative<ChannelClosed>(received)) {
                coordinator_log().debug("Transcription coordinator exited");
                return;
            }
            // `now()` is read after the wait, so a press is dated when it is handled, not when it
            // was sent.
            if (std::holds_alternative<ReceiveTimeout>(received))
                machine.handle_timeout();
            else
                machine.handle(std::move(std::get<CoordinatorMessage>(received)), now());
        }
    } catch (const std::exception & failure) {
        coordinator_log().error("Transcription coordinator panicked: {}", failure.what());
    } catch (...) {
        coordinator_log().error("Transcription coordinator panicked: {}", "unknown failure");
    }
}

StartedCoordinator start_coordinator(std::shared_ptr<CoordinatorPorts> ports) {
    ChannelEnds ends = make_coordinator_channel();
    auto coordinator = std::make_shared<TranscriptionCoordinator>(std::move(ends.sender));
    // The clock is passed explicitly because default arguments do not apply through std::thread.
    // Drop the coordinator before joining the thread: while its sender lives, the loop keeps
    // waiting.
    std::thread thread(run_coordinator, std::move(ends.receiver), std::move(ports),
                       std::function<Instant()>([] { return Clock::now(); }));
    return StartedCoordinator{std::move(coordinator), std::move(thread)};
}

} // namespace sonvera::transcription_coordinator
