/*
 * Drives the coordinator through its channel. The first test runs the real thread against the fake
 * ports, while the other two work the channel ends directly, with no thread.
 */
#include "transcription_coordinator/coordinator.h"

#include "fake_ports.h"

#include <gtest/gtest.h>

namespace sonvera::transcription_coordinator {
namespace {

using namespace std::chrono_literals;

// The thread takes messages in arrival order and ends when the last sender goes; later sends are
// dropped rather than blocking.
TEST(CoordinatorThread, HandlesMessagesInOrderAndEndsWithTheLastSender) {
    auto ports = std::make_shared<testing::FakePorts>();
    StartedCoordinator started = start_coordinator(ports);
    started.coordinator->send_input("transcribe", "SIGUSR2", true, ShortcutActivation::toggle, 0ns, true);
    // Comes with no 30 ms gap after the first press, yet it stops the recording, because the last
    // argument marks it as external.
    started.coordinator->send_input("transcribe", "SIGUSR2", true, ShortcutActivation::toggle, 0ns, true);
    started.coordinator->notify_pipeline_finished();
    // Must come before the join: while this sender lives the thread keeps waiting, and the join
    // would never return.
    started.coordinator.reset();
    started.thread.join();
    EXPECT_EQ(ports->lines(), (std::vector<std::string>{"start transcribe", "started", "locked",
                                                        "stop transcribe", "stopped"}));
}

TEST(CoordinatorThread, SendsAfterTheReceiverIsGoneAreDropped) {
    ChannelEnds ends = make_coordinator_channel();
    TranscriptionCoordinator coordinator(std::move(ends.sender));
    { CoordinatorReceiver gone = std::move(ends.receiver); }
    EXPECT_NO_THROW(coordinator.send_cancel(false));
}

TEST(CoordinatorThread, ReceiveTimesOutAtAPassedDeadlineAtOnce) {
    ChannelEnds ends = make_coordinator_channel();
    EXPECT_TRUE(std::holds_alternative<ReceiveTimeout>(ends.receiver.receive(Clock::now() - 1s)));
    ends.sender.send(PipelineFinishedMessage{});
    // With no deadline this call would wait without limit, so the message has to be queued first.
    EXPECT_TRUE(std::holds_alternative<CoordinatorMessage>(ends.receiver.receive(std::nullopt)));
}

} // namespace
} // namespace sonvera::transcription_coordinator
