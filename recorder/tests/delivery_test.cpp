// The delivery thread's loop driven pass by pass: drop accounting, silence reports, the stop handshake.

#include "capture/delivery/delivery.h"
#include "capture/transport/pump.h"
#include "engine_support.h"
#include "log_capture.h"

#include <gtest/gtest.h>

namespace recorder::testing {
namespace {

using namespace std::chrono_literals;

// Runs the delivery object on the test's own thread: push stands in for the audio callback, a call
// to pass is one turn of the loop, and the sink's audio gathers in collected. Both rates are 16000
// Hz, mono, in chunks of 160 frames, so frame counts stay the same from end to end and 16000
// frames last one second.
struct Loop {
    EventChannel::Receiver events;
    std::shared_ptr<CaptureShared> shared;
    std::optional<PumpState> pump;
    CommandChannel::Sender commands;
    ExitChannel::Receiver exit;
    std::unique_ptr<Delivery> delivery;
    std::shared_ptr<Collected> collected = std::make_shared<Collected>();

    explicit Loop(std::size_t ring_frames, Duration flush_bound = 2s) {
        auto [tx, rx] = EventChannel::make();
        events = std::move(rx);
        // The empty deleter lets a shared_ptr point at the static clock without trying to free it.
        shared = std::make_shared<CaptureShared>(
            std::shared_ptr<const Clock>(&system_clock(), [](const Clock *) {}), tx);
        auto [producer, consumer] = make_audio_ring(ring_frames);
        pump.emplace(PumpState{ChannelSelection::average(), std::move(producer), shared, 1});
        DeliveryParts parts;
        parts.consumer = std::move(consumer);
        parts.stage.emplace(std::move(*ResampleStage::create(16000, 16000, 1, 160)));
        parts.device_rate = parts.output_rate = 16000;
        parts.stop_flush_bound = flush_bound;
        auto [ctx, crx] = CommandChannel::make();
        auto [etx, erx] = ExitChannel::make();
        commands = std::move(ctx);
        exit = std::move(erx);
        delivery = std::make_unique<Delivery>(std::move(parts), shared, std::move(crx), std::move(etx));
    }
    void push(const std::vector<float> & s) {
        transport_pump(*pump, {CaptureSampleFormat::F32, s.data(), s.size()});
    }
    void drain() {
        // Waits for the dropped count to return to 0 as well as for an empty ring. The overrun is
        // thus accounted for before the next push, which keeps two overruns from merging into one.
        while (shared->ring_dropped_frames != 0 || pump->producer.slots() < pump->producer.capacity())
            delivery->pass(0ms);
    }
    void start() {
        // The command is queued first, so the single pass below finds it waiting.
        commands.send(StartCommand{std::make_unique<CollectSink>(collected), system_clock().now()});
        delivery->pass(0ms);
    }
    // Stops with a callback that answers the flush request, unless `answer` is false.
    Channel<RecordingOutcome>::Received stop(bool answer = true) {
        auto [reply, outcome] = Channel<RecordingOutcome>::make();
        commands.send(StopCommand{std::move(reply)});
        // The pass below waits for the flush to be acknowledged, so the answer has to come from
        // another thread. Pushing 16 frames once flush_requested is set makes the pump write them
        // and acknowledge.
        std::thread callback([&] {
            if (!answer)
                return;
            while (!shared->flush_requested)
                std::this_thread::sleep_for(1ms);
            push(std::vector<float>(16, 0.5f));
        });
        delivery->pass(0ms);
        callback.join();
        return outcome.recv_for(1s);
    }
};

// The ring holds 480 frames, so pushes of 580 and 530 lose 100 and 50, together 150 in 2 overruns.
TEST(Delivery, OverrunsAreCountedPerRecordingAndSummarised) {
    clear_log();
    Loop loop(480);
    loop.start();
    EXPECT_EQ(count_log("the recording begins with the next audio"), 1);
    loop.push(std::vector<float>(580, 0.25f)); // 100 frames do not fit
    loop.drain();
    loop.push(std::vector<float>(530, 0.25f)); // 50 more
    loop.drain();
    auto got = loop.stop();
    ASSERT_EQ(got.status, Channel<RecordingOutcome>::Status::Value);
    EXPECT_EQ(got.value->dropped_frames, 150u);
    EXPECT_TRUE(std::holds_alternative<RecordingStopped>(got.value->end));
    EXPECT_EQ(count_log("microphone capture ring dropped 100 frames; continuing the active recording",
                        spdlog::level::warn),
              1);
    // The second overrun gets no warning of its own and shows up in the summary's total.
    EXPECT_EQ(count_log("microphone capture ring dropped 50 frames"), 0);
    EXPECT_EQ(count_log(", 150 dropped in 2 overruns"), 1);
    EXPECT_EQ(count_log("with audio dropped: first audio after "), 1);
    // Everything that fit, plus the block that answered the stop.
    EXPECT_EQ(loop.collected->frames(), 480u + 480u + 16u);
}

// At 16000 Hz, 48000 zeros last 3.0 s and 24000 last 1.5 s, and both are reported; 8000 zeros last
// 0.5 s and must go unmentioned. The ring of 96000 slots takes each case without a drop.
TEST(Delivery, SilenceReports) {
    struct Case {
        std::size_t zeros_before, zeros_middle;
        const char * line; // null: nothing about silence
    } cases[] = {
        {48000, 0, "the whole recording (3.0 s) was exact digital silence"},
        {0, 24000, "the recording contained 1.5 s of exact digital silence"},
        {0, 8000, nullptr},
    };
    for (const Case & c : cases) {
        clear_log();
        Loop loop(96000);
        loop.start();
        if (c.zeros_before != 0) {
            loop.push(std::vector<float>(c.zeros_before, 0.0f));
        } else {
            loop.push(std::vector<float>(1600, 0.1f));
            // Negative zero has its sign bit set but compares equal to 0.0f, and it must count as
            // silence too.
            loop.push(std::vector<float>(c.zeros_middle, -0.0f));
            loop.push(std::vector<float>(1600, 0.1f));
        }
        loop.drain();
        // The answering block is silent too for the whole-silence case.
        auto [reply, outcome] = Channel<RecordingOutcome>::make();
        // The stop is written out because Loop::stop answers with samples of 0.5, which would
        // break the silence of the first case.
        loop.commands.send(StopCommand{std::move(reply)});
        std::thread callback([&] {
            while (!loop.shared->flush_requested)
                std::this_thread::sleep_for(1ms);
            loop.push(std::vector<float>(16, c.zeros_before != 0 ? 0.0f : 0.1f));
        });
        loop.delivery->pass(0ms);
        callback.join();
        ASSERT_EQ(outcome.recv_for(1s).status, Channel<RecordingOutcome>::Status::Value);
        const int silence_lines = count_log("exact digital silence");
        if (c.line == nullptr) {
            EXPECT_EQ(silence_lines, 0);
        } else {
            EXPECT_EQ(count_log(c.line), 1) << c.line;
            // With the count above, this shows that the expected line is the sole one about
            // silence.
            EXPECT_EQ(silence_lines, 1);
        }
    }
}

// No recording was started, so the reply channel is closed without a value. The helper thread does
// not answer here: waiting for a flush request that never came would hang the join.
TEST(Delivery, StopWithoutARecordingClosesTheReplyUnanswered) {
    Loop loop(480);
    auto got = loop.stop(false);
    EXPECT_EQ(got.status, Channel<RecordingOutcome>::Status::Closed);
}

// The 320 frames, two chunks, are already in the ring when the start command is handled, and they
// must become part of the recording instead of being thrown away.
TEST(Delivery, QueuedAudioBeginsTheRecording) {
    clear_log();
    Loop loop(4800);
    loop.push(std::vector<float>(320, 0.5f));
    loop.start();
    EXPECT_EQ(count_log("the recording begins with the queued audio"), 1);
    loop.drain();
    EXPECT_EQ(loop.collected->frames(), 320u);
}

// No callback follows the flush request, so the stop gives up after the 100 ms bound, which the
// message shows as 0.1 s. The outcome still arrives as a value, one that carries the failure.
TEST(Delivery, ACallbackThatNeverAnswersTheStopIsAStall) {
    Loop loop(4800, 100ms);
    loop.start();
    loop.push(std::vector<float>(800, 0.5f));
    auto got = loop.stop(false);
    ASSERT_EQ(got.status, Channel<RecordingOutcome>::Status::Value);
    auto * failed = std::get_if<RecordingFailed>(&got.value->end);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->error.kind, RecorderErrorKind::Stalled);
    EXPECT_EQ(failed->error.message, "the audio callback did not run for 0.1 s while stopping");
    EXPECT_EQ(loop.collected->frames(), 800u); // what was captured still arrived
}

TEST(Delivery, CloseDropsTheRecordingAndEndsTheThread) {
    clear_log();
    Loop loop(480);
    loop.start();
    loop.commands.send(CloseCommand{});
    // False tells the caller to end its loop.
    EXPECT_FALSE(loop.delivery->pass(0ms));
    EXPECT_EQ(count_log("recorder closed during a recording; discarded it"), 1);
    // With the request set, a later callback would write one more block, acknowledge, and from
    // then on leave the ring alone.
    EXPECT_TRUE(loop.shared->flush_requested);
    // Destroying the delivery object releases its exit sender, which the receiver sees as a closed
    // channel.
    loop.delivery.reset();
    EXPECT_EQ(loop.exit.try_recv().status, ExitChannel::Status::Closed);
}

} // namespace
} // namespace recorder::testing
