// The capture engine on the fake back end: open, start, stop, close and failures, with real threads and
// short time bounds.

#include "engine_support.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <latch>

namespace recorder::testing {
namespace {

using namespace std::chrono_literals;

// Drives a capture engine with real threads on a fake back end and compares what the sink
// received, what stop returned and what the back end counted. A test adjusts the devices and
// timeouts first, because env() hands them over when the engine opens. Audio then comes from a
// LiveMicrophone thread, and a failure reaches the fixture through the notice callback. That
// callback captures the fixture, so an engine must not outlive it; as a local of the test body it
// is destroyed earlier.
struct EngineFixture : ::testing::Test {
    std::shared_ptr<FakeBackend> backend =
        std::make_shared<FakeBackend>(std::vector{fake_device("USB Mic", 16000, 1)});
    CaptureTimeouts timeouts = quick_timeouts();
    std::atomic<int> notices{0};
    std::mutex notice_lock;
    std::optional<RecorderError> notice;

    EngineEnvironment env() {
        return EngineEnvironment{backend, timeouts, nullptr, [this](const RecorderError & e) {
                                     std::lock_guard guard(notice_lock);
                                     notice = e;
                                     // Raised after the notice is stored, so whoever sees a count
                                     // above 0 will find the notice once it has the lock.
                                     ++notices;
                                 }};
    }
    // The failure notice, once the notify thread has delivered it.
    RecorderError wait_notice() {
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value. If no notice comes in time, the Processing stand-by below lets the
        // caller's check of the kind fail instead of reading an empty optional.
        EXPECT_TRUE(FakeBackend::eventually([&] { return notices > 0; }));
        std::lock_guard guard(notice_lock);
        return notice.value_or(RecorderError::bare(RecorderErrorKind::Processing, "no notice"));
    }
    // For tests where opening has to succeed; tests of refusals call CaptureEngine::open
    // themselves and inspect the error.
    CaptureEngine open(RecorderConfig config = {}) {
        auto e = CaptureEngine::open(std::move(config), env());
        EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().display());
        return std::move(*e);
    }
};

// Both rate limits are inclusive: 1000 and 768000 open, 999 and 768001 do not. The case with rate
// 999 and chunk length 0 has two faults and expects the rate message, which fixes the order of the
// checks.
TEST_F(EngineFixture, RefusesBadConfigurationBeforeStartingAnything) {
    struct Case {
        std::optional<std::uint32_t> rate;
        std::optional<std::size_t> fpc;
        const char * message; // null: accepted
    } cases[] = {
        {999, {}, "sample_rate 999 Hz is outside 1000..=768000 Hz"},
        {768001, {}, "sample_rate 768001 Hz is outside 1000..=768000 Hz"},
        {{}, 0, "frames_per_chunk must be at least 1"},
        {999, 0, "sample_rate 999 Hz is outside 1000..=768000 Hz"},
        {1000, {}, nullptr},
        {768000, {}, nullptr},
    };
    for (const Case & c : cases) {
        auto e = CaptureEngine::open({.frames_per_chunk = c.fpc, .sample_rate = c.rate}, env());
        if (c.message == nullptr) {
            EXPECT_TRUE(e.has_value());
            continue;
        }
        ASSERT_FALSE(e.has_value());
        EXPECT_EQ(e.error().kind, RecorderErrorKind::UnsupportedFormat);
        EXPECT_EQ(e.error().message, c.message);
        // The settings alone cause this refusal, so the error carries no device and no time.
        EXPECT_FALSE(e.error().device);
        EXPECT_FALSE(e.error().elapsed);
    }
}

// Each refusal here depends on the device list, yet comes before a stream is built. Cases without
// a device_id land on the first device, the Stereo Mic.
TEST_F(EngineFixture, OpenRefusalsNameTheCause) {
    backend->devices = {fake_device("Stereo Mic", 44100, 2), fake_device("Dead Mic", 48000, 0)};
    RecorderConfig unknown, third_channel, dead, long_chunks;
    unknown.device_id = "fake:none";
    // Channels count from 0, so 2 asks for a third channel on a two-channel device.
    third_channel.channels = ChannelSelection::channel(2);
    dead.device_id = "fake:Dead Mic";
    // One frame over the limit: 10 s at 16000 Hz is 160000 frames. The last line of the test opens
    // with exactly 160000 and succeeds.
    long_chunks.frames_per_chunk = 160001;
    long_chunks.sample_rate = 16000;
    struct Case {
        RecorderConfig config;
        RecorderErrorKind kind;
        std::string display;
    };
    const std::vector<Case> cases = {
        {unknown, RecorderErrorKind::DeviceUnavailable,
         "no input device is available: No input device with ID fake:none"},
        {third_channel, RecorderErrorKind::InvalidChannel,
         "Stereo Mic (Fake) has no such channel: channel 2 requested; the device has 2 (numbered from 0)"},
        {dead, RecorderErrorKind::Backend,
         "Dead Mic (Fake) reported an error: the device reports 0 channels at 48000 Hz"},
        {long_chunks, RecorderErrorKind::UnsupportedFormat,
         "Stereo Mic (Fake) cannot deliver the requested format: frames_per_chunk 160001 is more than 10 s "
         "at 16000 Hz"},
    };
    for (const Case & c : cases) {
        auto e = CaptureEngine::open(c.config, env());
        ASSERT_FALSE(e.has_value());
        EXPECT_EQ(e.error().kind, c.kind);
        EXPECT_EQ(e.error().display(), c.display);
    }
    EXPECT_EQ(backend->streams_built, 0);
    EXPECT_TRUE(CaptureEngine::open({.frames_per_chunk = 160000, .sample_rate = 16000}, env()).has_value());
}

TEST_F(EngineFixture, ListingFailureCarriesNeitherDeviceNorTime) {
    backend->list_error = BackendError{"Access is denied", BackendErrorKind::AccessDenied};
    auto failed = list_input_devices(*backend);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, RecorderErrorKind::PermissionDenied);
    EXPECT_EQ(failed.error().message, std::string(permission_text) + ": Access is denied");
    EXPECT_FALSE(failed.error().device);
    EXPECT_FALSE(failed.error().elapsed);
    // A listing error is not remembered: the same back end lists its device as soon as the error
    // is gone.
    backend->list_error.reset();
    auto listed = list_input_devices(*backend);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->size(), 1u);
}

TEST_F(EngineFixture, DeniedMicrophoneIsRefusedAfterTheDeviceOpened) {
    backend->permission_query = true;
    backend->permission = MicrophonePermission::Denied;
    auto e = CaptureEngine::open({}, env());
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().kind, RecorderErrorKind::PermissionDenied);
    EXPECT_EQ(e.error().message, std::string(permission_text));
    // The error names the device, so the permission refusal comes after a device was chosen,
    // unlike the listing failure above, which has none.
    EXPECT_EQ(e.error().device->name, "USB Mic");
}

TEST_F(EngineFixture, StartWhileTheMicrophoneIsDeniedLatchesTheRefusal) {
    backend->permission_query = true;
    CaptureEngine engine = open();
    // Withdrawn only after opening, so it is start that has to notice it. The refusal is also
    // latched as the engine's failure, and as no recording began, stop answers NotRecording.
    backend->permission = MicrophonePermission::Denied;
    auto started = engine.start(std::make_unique<CollectSink>(std::make_shared<Collected>()));
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().kind, RecorderErrorKind::PermissionDenied);
    EXPECT_EQ(started.error().message, std::string(permission_text));
    EXPECT_TRUE(FakeBackend::eventually([&] { return engine.has_failed(); }));
    EXPECT_EQ(engine.stop().error().kind, RecorderErrorKind::NotRecording);
}

TEST_F(EngineFixture, OpenTimesOutAndTheLateStreamIsReleasedByTheDeviceThread) {
    std::latch platform_answers(1);
    // Holds the device thread inside the platform's open call until the test counts the latch
    // down, well past the 100 ms bound.
    backend->open_hook = [&] { platform_answers.wait(); };
    timeouts.open_timeout = 100ms;
    // The checks below expect exact numbers of log lines, so earlier lines must be gone before the
    // open.
    clear_log();
    auto e = CaptureEngine::open({}, env());
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().kind, RecorderErrorKind::OpenTimedOut);
    EXPECT_EQ(e.error().message, "no result within 0.1 s");
    EXPECT_EQ(count_log("the opening thread is detached"), 1);
    platform_answers.count_down();
    // Waiting here matters for lifetime too: the detached thread uses the latch on this test's
    // stack and must be through with it before the test returns.
    EXPECT_TRUE(FakeBackend::eventually([&] { return backend->streams_released == 1; }));
    EXPECT_TRUE(FakeBackend::eventually([&] { return count_log("released the late-opened stream") == 1; }));
    EXPECT_EQ(count_log("the platform finished opening a stream after open timed out; releasing it"), 1);
}

TEST_F(EngineFixture, StreamBuildFailureJoinsTheDeviceThreadAndLeavesNothing) {
    backend->build_error = BackendError{"Failed to build input stream: busy", BackendErrorKind::Busy};
    auto e = CaptureEngine::open({}, env());
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().display(),
              "USB Mic (Fake) is in use by another application: Failed to build input stream: busy");
    EXPECT_FALSE(backend->streaming());
}

TEST_F(EngineFixture, StopHoldsExactlyTheAudioCapturedBeforeIt) {
    CaptureEngine engine = open({.sample_rate = 16000});
    EXPECT_EQ(engine.info().frames_per_chunk, 160u);
    // Frame f carries the value f + 1, so a sample's value equals the number of frames pushed up
    // to and including it: the last frame of the first 64-frame block holds 64. Floats hold whole
    // numbers of this size exactly, which makes the +1 comparison below exact. The ramp restarts
    // after 1000000 frames, so the run has to stay shorter than that.
    LiveMicrophone mic(*backend, 64, 1,
                       [](std::uint64_t f, std::uint16_t) { return static_cast<float>(f % 1000000 + 1); });
    // Audio flows before the recording starts, so the first recorded sample is not expected to be
    // 1; the test checks only that the run has no gaps and where it ends.
    ASSERT_TRUE(FakeBackend::eventually([&] { return mic.frames_pushed() > 2000; }));
    auto collected = std::make_shared<Collected>();
    ASSERT_TRUE(engine.start(std::make_unique<CollectSink>(collected)));
    const std::uint64_t after_start = mic.frames_pushed();
    ASSERT_TRUE(FakeBackend::eventually([&] { return mic.frames_pushed() > after_start + 5000; }));
    const std::uint64_t before_stop = mic.frames_pushed();
    auto outcome = engine.stop();
    const std::uint64_t after_stop = mic.frames_pushed();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    EXPECT_TRUE(std::holds_alternative<RecordingStopped>(outcome->end));
    EXPECT_EQ(outcome->dropped_frames, 0u);
    // A gapless run of the pushed ramp, ending between the stop's call and its return.
    const auto & s = collected->samples;
    ASSERT_FALSE(s.empty());
    for (std::size_t i = 1; i < s.size(); ++i)
        ASSERT_EQ(s[i], s[i - 1] + 1.0f) << i;
    const auto last = static_cast<std::uint64_t>(s.back());
    // Everything pushed before the call to stop must be in the recording. If stop dropped blocks
    // still queued or a partly filled chunk, the last value would fall below this count.
    EXPECT_GE(last, before_stop);
    EXPECT_LE(last, after_stop);
    mic.stop();
    EXPECT_TRUE(engine.close());
    EXPECT_TRUE(engine.close()); // closing twice succeeds
    // Two closes, one release: the second close finds nothing left to do.
    EXPECT_EQ(backend->streams_released, 1);
}

TEST_F(EngineFixture, DeviceLossDeliversTheAudioSoFarThenReportsTheFailure) {
    backend->devices = {fake_device("Stereo Mic", 48000, 2)};
    CaptureEngine engine = open({.sample_rate = 16000});
    auto collected = std::make_shared<Collected>();
    ASSERT_TRUE(engine.start(std::make_unique<CollectSink>(collected)));
    // Started after the recording, so every pushed frame belongs to it and the total can be
    // compared below.
    LiveMicrophone mic(*backend, 96, 2,
                       [](std::uint64_t f, std::uint16_t) { return 0.25f + 0.001f * float(f % 7); });
    ASSERT_TRUE(FakeBackend::eventually([&] { return mic.frames_pushed() > 9600; }));
    // Fixes the count before the loss is reported; otherwise blocks pushed in between would make
    // the expected total uncertain. The count is a multiple of 96, so dividing by 3 leaves no
    // remainder: 9696 frames at 48000 Hz become 3232 at 16000 Hz.
    mic.pause(true);
    const std::uint64_t pushed = mic.frames_pushed();
    ASSERT_TRUE(backend->report({"Device disconnected", BackendErrorKind::NoDevice}));
    ASSERT_TRUE(FakeBackend::eventually([&] { return engine.has_failed(); }));
    EXPECT_EQ(wait_notice().kind, RecorderErrorKind::DeviceLost);
    EXPECT_EQ(notices, 1);
    // The failure itself releases the stream, before stop or close is called.
    EXPECT_EQ(backend->streams_released, 1);
    // A recording cut short by a failure is still collected with stop: the call succeeds and the
    // failure sits in the outcome's end. That works once; the second stop at the end of the test
    // finds no recording.
    auto outcome = engine.stop();
    ASSERT_TRUE(outcome.has_value());
    auto * failed = std::get_if<RecordingFailed>(&outcome->end);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->error.kind, RecorderErrorKind::DeviceLost);
    EXPECT_TRUE(failed->error.display().starts_with("Stereo Mic (Fake) disconnected "));
    // Every frame pushed before the loss arrived, resampled to a third.
    EXPECT_EQ(collected->frames(), pushed / 3);
    // Later starts answer the latched failure and change nothing.
    auto again = engine.start(std::make_unique<CollectSink>(std::make_shared<Collected>()));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind, RecorderErrorKind::DeviceLost);
    EXPECT_EQ(engine.stop().error().kind, RecorderErrorKind::NotRecording);
}

TEST_F(EngineFixture, StateRulesOfStartAndStop) {
    CaptureEngine engine = open();
    EXPECT_EQ(engine.stop().error().kind, RecorderErrorKind::NotRecording);
    ASSERT_TRUE(engine.start(std::make_unique<CollectSink>(std::make_shared<Collected>())));
    // The refused second start leaves the first recording in place, which the successful stop
    // below confirms.
    auto twice = engine.start(std::make_unique<CollectSink>(std::make_shared<Collected>()));
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(twice.error().display(), "a recording is already active");
    LiveMicrophone mic(*backend, 32, 1, [](std::uint64_t, std::uint16_t) { return 0.5f; });
    auto outcome = engine.stop();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(std::holds_alternative<RecordingStopped>(outcome->end));
    EXPECT_EQ(engine.stop().error().kind, RecorderErrorKind::NotRecording);
}

// The sink runs on the delivery thread, which stop has to wait for, so a stop from there would
// wait for itself. The engine refuses it and leaves the recording active.
TEST_F(EngineFixture, StopFromInsideTheSinkIsRefusedAndTheRecordingGoesOn) {
    CaptureEngine engine = open();
    std::atomic<int> refused{0};
    auto collected = std::make_shared<Collected>();
    ASSERT_TRUE(engine.start(std::make_unique<CollectSink>(collected, [&](std::size_t n) {
        // Asks once, in the second chunk. The hook runs before its chunk is collected, so the
        // frames awaited below show that delivery went on after the refusal.
        if (n == 1) {
            auto r = engine.stop();
            refused += !r && r.error().kind == RecorderErrorKind::StopFromSink;
        }
    })));
    LiveMicrophone mic(*backend, 160, 1, [](std::uint64_t, std::uint16_t) { return 0.1f; });
    ASSERT_TRUE(FakeBackend::eventually([&] { return collected->frames() >= 1600; }));
    EXPECT_EQ(refused, 1);
    EXPECT_GE(count_log("stop called from inside the sink; the recording continues", spdlog::level::warn), 1);
    auto outcome = engine.stop();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(std::holds_alternative<RecordingStopped>(outcome->end));
}

TEST_F(EngineFixture, ThrowingSinkEndsOnlyTheRecording) {
    CaptureEngine engine = open();
    auto collected = std::make_shared<Collected>();
    ASSERT_TRUE(engine.start(std::make_unique<CollectSink>(collected, [](std::size_t n) {
        if (n == 2)
            throw std::runtime_error("sink broke");
    })));
    LiveMicrophone mic(*backend, 160, 1, [](std::uint64_t, std::uint16_t) { return 0.1f; });
    // Waits until the exception has ended the recording, so that stop meets a finished recording
    // rather than racing with the sink.
    ASSERT_TRUE(FakeBackend::eventually(
        [&] { return count_log("the sink panicked; ending the recording: sink broke") > 0; }));
    auto outcome = engine.stop();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(std::holds_alternative<SinkPanicked>(outcome->end));
    EXPECT_EQ(std::get<SinkPanicked>(outcome->end).text, "sink broke");
    // The sink is handed back to the caller even though it threw.
    EXPECT_NE(outcome->sink, nullptr);
    // The hook throws on the third call before that chunk is stored, leaving the chunks numbered 0
    // and 1.
    EXPECT_EQ(collected->chunk_frames.size(), 2u);
    EXPECT_FALSE(engine.has_failed());
    // The stream carries on: the next recording works.
    auto next = std::make_shared<Collected>();
    ASSERT_TRUE(engine.start(std::make_unique<CollectSink>(next)));
    ASSERT_TRUE(FakeBackend::eventually([&] { return next->frames() >= 320; }));
    EXPECT_TRUE(std::holds_alternative<RecordingStopped>(engine.stop()->end));
}

// The delivery thread blocks in the first chunk, so the 150 ms stall bound latches SinkStalled.
// Stop then returns that error instead of an outcome, and close detaches the thread after its
// short exit bound.
TEST_F(EngineFixture, StuckSinkIsReportedAndNeitherStopNorCloseWaitsForIt) {
    timeouts.delivery_stall_bound = 150ms;
    timeouts.delivery_exit_timeout = 100ms;
    CaptureEngine engine = open();
    // Shared with the sink: the detached delivery thread may still be inside it when the test ends.
    auto unstick = std::make_shared<std::latch>(1);
    ASSERT_TRUE(engine.start(std::make_unique<CollectSink>(std::make_shared<Collected>(),
                                                           [unstick](std::size_t) { unstick->wait(); })));
    LiveMicrophone mic(*backend, 160, 1, [](std::uint64_t, std::uint16_t) { return 0.1f; });
    ASSERT_TRUE(FakeBackend::eventually([&] { return engine.has_failed(); }));
    const RecorderError stalled = wait_notice();
    EXPECT_EQ(stalled.kind, RecorderErrorKind::SinkStalled);
    EXPECT_TRUE(stalled.message->starts_with("the delivery thread made no progress for "));
    const auto before = std::chrono::steady_clock::now();
    auto stopped = engine.stop();
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().kind, RecorderErrorKind::SinkStalled);
    EXPECT_TRUE(engine.close());
    // Lies between the 100 ms exit bound and the 5 s bounds of stop and close, so waiting out
    // either of the long ones would fail the test.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
    EXPECT_EQ(count_log("the delivery thread is still inside the sink; it is detached"), 1);
    mic.stop();
    unstick->count_down();
    // The detached thread drops the sink when it leaves; the process must not end while it still runs.
    EXPECT_TRUE(FakeBackend::eventually([&] { return unstick.use_count() == 1; }));
}

// Here the stall bound keeps its 30 s, so the SinkStalled error comes from stop's own time limit
// and not from a failure latched earlier.
TEST_F(EngineFixture, StopTimesOutOnASinkThatDoesNotReturn) {
    timeouts.stop_timeout = 150ms;
    timeouts.delivery_exit_timeout = 50ms;
    CaptureEngine engine = open();
    auto unstick = std::make_shared<std::latch>(1);
    auto inside = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(engine.start(
        std::make_unique<CollectSink>(std::make_shared<Collected>(), [unstick, inside](std::size_t) {
            *inside = true;
            unstick->wait();
        })));
    LiveMicrophone mic(*backend, 160, 1, [](std::uint64_t, std::uint16_t) { return 0.1f; });
    // Stop must be called while the sink is blocked; called before the first chunk arrives, it
    // could finish normally.
    ASSERT_TRUE(FakeBackend::eventually([&] { return inside->load(); }));
    auto stopped = engine.stop();
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().kind, RecorderErrorKind::SinkStalled);
    // With one decimal the 150 ms bound reads 0.1 s, not 0.2 s.
    EXPECT_EQ(stopped.error().message, "stop did not complete within 0.1 s");
    EXPECT_EQ(engine.stop().error().kind, RecorderErrorKind::NotRecording); // idle again
    mic.stop();
    unstick->count_down();
}

// Close runs on the delivery thread here, so it cannot join that thread. It releases the stream
// and returns, and the thread leaves once the sink does.
TEST_F(EngineFixture, CloseFromInsideTheSinkDoesNotWaitForItself) {
    CaptureEngine engine = open();
    std::atomic<bool> closed{false};
    ASSERT_TRUE(engine.start(std::make_unique<CollectSink>(std::make_shared<Collected>(), [&](std::size_t n) {
        if (n == 0)
            closed = engine.close().has_value();
    })));
    LiveMicrophone mic(*backend, 160, 1, [](std::uint64_t, std::uint16_t) { return 0.1f; });
    ASSERT_TRUE(FakeBackend::eventually([&] { return closed.load(); }));
    EXPECT_EQ(count_log("closed from inside the sink; the delivery thread exits after it returns"), 1);
    EXPECT_EQ(backend->streams_released, 1);
}

// No microphone thread is started, so the stream opens but stays silent and the 100 ms bound
// expires. The engine fails without a recording ever being started, and closing it afterwards
// still succeeds.
TEST_F(EngineFixture, NoAudioIsLatchedAtItsBound) {
    timeouts.no_audio_bound = 100ms;
    CaptureEngine engine = open();
    ASSERT_TRUE(FakeBackend::eventually([&] { return engine.has_failed(); }));
    const RecorderError none = wait_notice();
    EXPECT_EQ(none.kind, RecorderErrorKind::NoAudio);
    EXPECT_TRUE(none.message->starts_with("no audio 0.1 s after the stream started (bound 0.1 s)"));
    EXPECT_EQ(count_log("recorder failed: USB Mic (Fake) never delivered audio", spdlog::level::warn), 1);
    EXPECT_EQ(backend->streams_released, 1);
    EXPECT_TRUE(engine.close());
}

TEST_F(EngineFixture, HeadsetIsHeldForEachRecordingWhenAsked) {
    CaptureEngine engine = open({.hold_headset = true});
    LiveMicrophone mic(*backend, 32, 1, [](std::uint64_t, std::uint16_t) { return 0.2f; });
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(engine.start(std::make_unique<CollectSink>(std::make_shared<Collected>())));
        ASSERT_TRUE(engine.stop());
    }
    // The hold changes may arrive after stop has returned, hence the polling, and the lock because
    // another thread may be adding to the list. Two recordings give four entries, one hold and one
    // release each.
    ASSERT_TRUE(FakeBackend::eventually([&] {
        std::lock_guard guard(backend->holds_lock);
        return backend->holds.size() == 4;
    }));
    EXPECT_EQ(backend->holds, (std::vector<bool>{true, false, true, false}));
}

// The handle goes out of scope with a recording active and without stop or close. The checks
// follow at once without polling, so the destructor must have released the stream by the time it
// returns.
TEST_F(EngineFixture, DroppingTheHandleClosesTheEngine) {
    {
        CaptureEngine engine = open();
        ASSERT_TRUE(engine.start(std::make_unique<CollectSink>(std::make_shared<Collected>())));
    }
    EXPECT_EQ(backend->streams_released, 1);
    EXPECT_FALSE(backend->streaming());
}

} // namespace
} // namespace recorder::testing
