// The manager on the capture library's fake back end: deterministic delivery, scripted devices and
// failures.
#include "audio_test_support.h"
#include "fake_backend.h"
#include "managers/audio/lid_state.h"
#include "managers/audio/recording_manager.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <thread>
#include <unistd.h>

namespace {

using namespace sonvera;
using namespace sonvera::audio;
using audio::testing::count_log;
using audio::testing::FakeAudioApp;
using recorder::testing::fake_device;
using recorder::testing::FakeBackend;

struct FakeMute {
    std::mutex lock;
    std::optional<bool> state = false; // none: unreadable
    // Counts calls rather than changes, so a redundant mute shows even when the state ends up the
    // same.
    int sets = 0;
};

// The surroundings of one manager: settings, two microphones, the output mute and the lid, each of
// which a test can script. The hooks made by parts() share ownership of these fakes instead of
// pointing at the rig. Tests declare the rig before the manager, so the manager is destroyed
// first.
struct Rig {
    std::shared_ptr<FakeAudioApp> app = std::make_shared<FakeAudioApp>();
    // Both devices run at the 16 kHz the manager delivers, so pushed samples can be compared
    // without resampling. They differ in channel count to exercise the mix down to mono.
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>(
        std::vector{fake_device("Desk Mic", 16000, 1), fake_device("USB Mic", 16000, 2)});
    std::shared_ptr<FakeMute> mute = std::make_shared<FakeMute>();
    std::shared_ptr<std::atomic<bool>> lid = std::make_shared<std::atomic<bool>>(false);

    Rig() {
        // The default device is the one opened when no microphone is selected or the selected one
        // is gone. The log is cleared here because it is shared by the process, and count_log
        // would otherwise find lines of earlier tests.
        backend->devices[0].device.is_default = true;
        audio::testing::clear_log();
    }
    // A microphone that keeps delivering silence, as a real one does between recordings.
    void keep_feeding() {
        feeder = std::jthread([b = backend](std::stop_token stop) {
            // 160 samples are 10 ms at 16 kHz, so one push per 10 ms sleep comes close to real
            // time on the one-channel Desk Mic.
            const std::vector<float> silence(160, 0.0f);
            while (!stop.stop_requested()) {
                b->push(silence);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    std::jthread feeder;

    ~Rig() {
        // Assigning an empty jthread asks the running feeder to stop and joins it, so it is gone
        // before the log is printed.
        feeder = {};
        if (::testing::Test::HasFailure())
            for (const auto & line : audio::testing::log_texts())
                std::cerr << "log: " << line << "\n";
    }

    // The detector environment and the lost-microphone hook keep their defaults. That is enough
    // for Earshot, but a switch to Silero fails for want of a factory.
    AudioManagerParts parts(std::chrono::milliseconds idle = std::chrono::seconds(30)) {
        AudioManagerParts p;
        p.app = app;
        p.devices.list_devices = [b = backend] { return recorder::list_input_devices(*b); };
        p.devices.lid_closed = [l = lid] { return l->load(); };
        p.devices.engine.backend = backend;
        // An empty state is passed on as it is, which is how a test plays an output whose mute
        // cannot be read.
        p.mute.query = [m = mute] {
            std::lock_guard g(m->lock);
            return m->state;
        };
        p.mute.set = [m = mute](bool on) {
            std::lock_guard g(m->lock);
            m->state = on;
            ++m->sets;
        };
        p.idle_close_delay = idle;
        // The fake stream delivers only what a test pushes: a stop need not wait for more.
        p.devices.engine.timeouts.stop_flush_bound = std::chrono::milliseconds(50);
        return p;
    }

    std::shared_ptr<AudioRecordingManager> make(std::chrono::milliseconds idle = std::chrono::seconds(30)) {
        auto made = AudioRecordingManager::create(parts(idle));
        EXPECT_TRUE(made) << (made ? "" : made.error().display());
        return made ? *made : nullptr;
    }

    // Pushes `samples` and waits until the stream took them.
    void push(std::span<const float> samples) { ASSERT_TRUE(backend->push(samples)); }
};

// Values climb from 0 to 0.0999 and start over after 1000 samples, so sample 1234 is 0.0234.
// Neighbours differ, which lets an exact comparison notice dropped or reordered audio.
std::vector<float> ramp(std::size_t n, float scale = 1e-4f) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<float>(i % 1000) * scale;
    return v;
}

TEST(AudioManager, OnDemandStopReturnsExactlyWhatWasCapturedAndClosesTheStream) {
    Rig rig;
    auto manager = rig.make();
    EXPECT_FALSE(manager->is_stream_open());
    auto started = manager->try_start_recording("transcribe", VadGating::Off);
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_TRUE(manager->is_stream_open());
    EXPECT_TRUE(manager->is_recording());
    const auto audio = ramp(16000 + 77); // a partial last chunk
    // The 16077 samples go in as 22 pushes of 700 and a last one of 677. The stop has to return
    // that short tail too.
    for (std::size_t at = 0; at < audio.size(); at += 700)
        rig.push(std::span(audio).subspan(at, std::min<std::size_t>(700, audio.size() - at)));
    // The future fires when the first chunk arrives, which need not have happened when push
    // returns, so the wait is bounded instead of a plain check.
    EXPECT_EQ(started->ready.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto samples = manager->stop_recording("transcribe", manager->cancel_generation());
    ASSERT_TRUE(samples);
    EXPECT_EQ(*samples, audio);
    EXPECT_FALSE(manager->is_stream_open());
    EXPECT_FALSE(manager->is_recording());
    // The counter is already above the id given out at the start, although no second recording has
    // begun.
    EXPECT_GT(manager->recording_counter(), started->id);
    EXPECT_FALSE(manager->last_recording_silent());
    EXPECT_EQ(count_log("Microphone stream stopped"), 1);
}

TEST(AudioManager, AlwaysOnOpensAtConstructionAndKeepsTheStreamAcrossRecordings) {
    Rig rig;
    // The setting has to be in place before make(), because creation takes the mode from it and
    // opens the stream at once.
    rig.app->change([](auto & s) { s.always_on_microphone = true; });
    auto manager = rig.make();
    EXPECT_EQ(manager->mode(), MicrophoneMode::AlwaysOn);
    EXPECT_TRUE(manager->is_stream_open());
    rig.keep_feeding();
    for (int i = 0; i < 2; ++i) {
        auto started = manager->try_start_recording("transcribe", VadGating::Off);
        ASSERT_TRUE(started) << started.error().message;
        const auto audio = ramp(3200);
        rig.push(audio);
        auto samples = manager->stop_recording("transcribe", manager->cancel_generation());
        ASSERT_TRUE(samples);
        // The feeder's silence goes into the same recording as the ramp, so the length can only be
        // bounded from below.
        EXPECT_GE(samples->size(), audio.size());
        EXPECT_TRUE(manager->is_stream_open());
    }
    // One build and two "already active" lines together show that both recordings used the stream
    // opened at creation.
    EXPECT_EQ(rig.backend->streams_built.load(), 1);
    EXPECT_EQ(count_log("Microphone stream already active"), 2);
}

TEST(AudioManager, OneRecordingAtATimeAndOnlyItsBindingStopsIt) {
    Rig rig;
    auto manager = rig.make();
    auto first = manager->try_start_recording("transcribe", VadGating::Off);
    ASSERT_TRUE(first);
    auto second = manager->try_start_recording("other", VadGating::Off);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "Already recording");
    // A stop for another binding returns nothing and leaves the recording running. Ids are
    // compared exactly, so "Transcribe" does not stop "transcribe" either.
    EXPECT_FALSE(manager->stop_recording("other", manager->cancel_generation()));
    EXPECT_FALSE(manager->stop_recording("Transcribe", manager->cancel_generation()));
    EXPECT_TRUE(manager->is_recording());
    rig.push(ramp(512));
    auto samples = manager->stop_recording("transcribe", manager->cancel_generation());
    ASSERT_TRUE(samples);
    // All 512 samples come back, so the refused start and the two refused stops did not disturb
    // the capture.
    EXPECT_EQ(samples->size(), 512u);
}

TEST(AudioManager, CancelDiscardsTheAudioAndLiftsTheMute) {
    Rig rig;
    rig.app->change([](auto & s) { s.always_on_microphone = true; });
    auto manager = rig.make();
    EXPECT_FALSE(manager->cancel_recording()); // nothing to cancel
    // Read before the cancel, as a caller would do when it asks for a stop, so the cancel below
    // counts as having come since.
    const auto generation = manager->cancel_generation();
    auto started = manager->try_start_recording("transcribe", VadGating::Off);
    ASSERT_TRUE(started);
    rig.push(ramp(1024));
    manager->apply_mute();
    EXPECT_EQ(rig.mute->state, std::optional<bool>(true));
    EXPECT_TRUE(manager->cancel_recording());
    // The cancel lifts the mute by itself, even though the always-on stream stays open and no
    // close is there to do it.
    EXPECT_EQ(rig.mute->state, std::optional<bool>(false));
    EXPECT_FALSE(manager->is_recording());
    EXPECT_TRUE(manager->is_stream_open()); // always on
    // A stop that arrives after the cancel gets no samples: its recording has ended and its
    // generation is out of date.
    EXPECT_FALSE(manager->stop_recording("transcribe", generation));
    // The detector came back: the next recording starts without rebuilding it.
    ASSERT_TRUE(manager->try_start_recording("transcribe", VadGating::Short));
    EXPECT_EQ(count_log("did not return its VAD detector"), 0);
    // The cancelled stream's failure report comes late, on its own thread: it belongs to that stream only.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(manager->is_recording());
    EXPECT_EQ(count_log("Microphone lost while recording"), 0);
}

TEST(AudioManager, CancelDuringTheExtraBufferEndsTheWaitAndTheStopReturnsNothing) {
    Rig rig;
    // The ten-second buffer makes the stop wait long enough for a cancel to land inside it.
    rig.app->change([](auto & s) { s.extra_recording_buffer_ms = 10'000; });
    auto manager = rig.make();
    ASSERT_TRUE(manager->try_start_recording("transcribe", VadGating::Off));
    const auto generation = manager->cancel_generation();
    std::thread canceller([&] {
        // The delay gives the stop time to enter its wait. The "while recording is stopping" line
        // checked below confirms that the cancel found it there.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(manager->cancel_recording());
    });
    const auto begun = std::chrono::steady_clock::now();
    auto samples = manager->stop_recording("transcribe", generation);
    canceller.join();
    // Three seconds is far below the ten-second buffer, so this holds only if the cancel woke the
    // wait, and it still leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(3));
    EXPECT_FALSE(samples);
    EXPECT_EQ(count_log("Cancellation requested while recording is stopping"), 1);
    EXPECT_EQ(count_log("Recording stop cancelled during extra buffer"), 1);
    EXPECT_EQ(count_log("Recording stop cancelled; discarding captured samples"), 1);
    // A cancelled stop still has to close the on-demand stream.
    EXPECT_FALSE(manager->is_stream_open());
}

TEST(AudioManager, DigitalSilenceIsReportedOnlyWhenAudioArrived) {
    Rig rig;
    auto manager = rig.make();
    ASSERT_TRUE(manager->try_start_recording("transcribe", VadGating::Off));
    // These 2048 zero samples are audio that arrived but carries no signal, which is what counts
    // as silent. The next recording gets no samples at all; it must clear the flag, not inherit
    // it.
    rig.push(std::vector<float>(2048, 0.0f));
    ASSERT_TRUE(manager->stop_recording("transcribe", manager->cancel_generation()));
    EXPECT_TRUE(manager->last_recording_silent());
    ASSERT_TRUE(manager->try_start_recording("transcribe", VadGating::Off));
    ASSERT_TRUE(manager->stop_recording("transcribe", manager->cancel_generation()));
    EXPECT_FALSE(manager->last_recording_silent());
}

TEST(AudioManager, MuteIsAppliedOnceAndRestoredToWhatItWas) {
    struct Case {
        std::optional<bool> before;
        std::optional<bool> during;
        std::optional<bool> after;
        int sets;
    };
    // An audible output takes two calls, one to mute and one to restore, and the second apply_mute
    // adds none. An output muted beforehand stays muted after remove_mute. One that cannot be read
    // is left alone, with no calls, since there would be no known state to restore.
    for (const Case c : {Case{false, true, false, 2}, Case{true, true, true, 1},
                         Case{std::nullopt, std::nullopt, std::nullopt, 0}}) {
        Rig rig;
        rig.app->change([](auto & s) { s.always_on_microphone = true; });
        rig.mute->state = c.before;
        auto manager = rig.make();
        ASSERT_TRUE(manager->try_start_recording("transcribe", VadGating::Off));
        manager->apply_mute();
        manager->apply_mute();
        EXPECT_EQ(rig.mute->state, c.during);
        manager->remove_mute();
        EXPECT_EQ(rig.mute->state, c.after);
        EXPECT_EQ(rig.mute->sets, c.sets);
    }
}

TEST(AudioManager, ClosingTheStreamUndoesAMuteAndAClosedStreamIsNeverMuted) {
    Rig rig;
    auto manager = rig.make();
    // The on-demand stream is still closed here, so the request must not reach the output.
    manager->apply_mute();
    EXPECT_EQ(rig.mute->sets, 0);
    ASSERT_TRUE(manager->try_start_recording("transcribe", VadGating::Off));
    manager->apply_mute();
    EXPECT_EQ(rig.mute->state, std::optional<bool>(true));
    ASSERT_TRUE(manager->stop_recording("transcribe", manager->cancel_generation()));
    EXPECT_FALSE(manager->is_stream_open());
    // Nothing here calls remove_mute: closing the stream at the end of the recording gives the
    // output back.
    EXPECT_EQ(rig.mute->state, std::optional<bool>(false));
}

TEST(AudioManager, AVanishedMicrophoneOpensTheDefaultAndIsForgotten) {
    Rig rig;
    rig.app->change([](auto & s) { s.selected_microphone = "Gone Mic"; });
    auto manager = rig.make();
    ASSERT_TRUE(manager->try_start_recording("transcribe", VadGating::Off));
    // stream_info has a value only while the stream is open, so it is read during the recording.
    EXPECT_EQ(manager->stream_info()->device.name, "Desk Mic");
    EXPECT_EQ(rig.app->get_settings().selected_microphone, std::nullopt);
    const auto events = rig.app->events("settings-changed");
    ASSERT_EQ(events.size(), 1u);
    // The stored choice becomes empty, while the event spells that state as "Default" for its
    // listeners. A single event is expected for the whole fallback.
    EXPECT_EQ(events[0].second, R"({"setting":"selected_microphone","value":"Default"})");
}

TEST(AudioManager, AFailedStreamIsReopenedByTheNextRecording) {
    Rig rig;
    rig.app->change([](auto & s) {
        s.always_on_microphone = true;
        s.selected_microphone = "USB Mic";
    });
    auto manager = rig.make();
    // The failure strikes an open stream while nothing records, so no recording is there to be
    // ended by it.
    ASSERT_TRUE(rig.backend->report({"device unplugged", recorder::BackendErrorKind::NoDevice}));
    // The failed stream is let go some time after the report, so the test polls for its release
    // before starting.
    ASSERT_TRUE(FakeBackend::eventually([&] { return rig.backend->streams_released.load() >= 1; }));
    auto started = manager->try_start_recording("transcribe", VadGating::Off);
    ASSERT_TRUE(started) << started.error().message;
    // Whichever notices first: the stream check before the start, or the refused start itself.
    EXPECT_GE(count_log("Microphone stream failed; reopening") +
                  count_log("Microphone failed before this recording"),
              1);
    // One build at creation and one for the reopen. The saved microphone is still listed, so the
    // new stream uses it again instead of the default.
    EXPECT_EQ(rig.backend->streams_built.load(), 2);
    EXPECT_EQ(manager->stream_info()->device.name, "USB Mic");
    // The USB Mic has two interleaved channels: 1600 values are 800 frames, and each frame becomes
    // one mono sample.
    rig.push(std::vector<float>(2 * 800, 0.25f));
    auto samples = manager->stop_recording("transcribe", manager->cancel_generation());
    ASSERT_TRUE(samples);
    EXPECT_EQ(samples->size(), 800u);
}

TEST(AudioManager, AFailedOpenLeavesTheStreamClosedAndTheNextStartOpens) {
    Rig rig;
    // Creation in on-demand mode opens nothing, so the scripted error is first met by the start.
    rig.backend->build_error = recorder::BackendError{"busy", recorder::BackendErrorKind::Busy};
    auto manager = rig.make();
    auto failed = manager->try_start_recording("transcribe", VadGating::Off);
    ASSERT_FALSE(failed);
    EXPECT_FALSE(manager->is_stream_open());
    EXPECT_FALSE(manager->is_recording());
    EXPECT_EQ(count_log("Failed to open microphone stream: "), 1);
    rig.backend->build_error.reset();
    // The failed start must leave the status idle, or this one would be refused as already
    // recording.
    ASSERT_TRUE(manager->try_start_recording("transcribe", VadGating::Off));
    EXPECT_TRUE(manager->is_stream_open());
}

TEST(AudioManager, AChannelTheDeviceLacksFallsBackToAveraging) {
    Rig rig;
    rig.app->change([](auto & s) { s.selected_channel = 5; });
    auto manager = rig.make();
    ASSERT_TRUE(manager->try_start_recording("transcribe", VadGating::Off));
    EXPECT_EQ(count_log("; averaging all input channels instead"), 1);
    // Desk Mic has one channel, so 5 cannot be used for this stream. The stored choice survives
    // the fallback, unlike a vanished microphone's name, which is cleared.
    EXPECT_EQ(manager->selected_channel(), std::optional<std::uint16_t>(5));
}

TEST(AudioManager, ChannelAndBackendChangesAreRefusedWhileRecording) {
    Rig rig;
    auto manager = rig.make();
    EXPECT_TRUE(manager->set_channel(1)); // closed stream: only stored
    EXPECT_FALSE(manager->is_stream_open());
    EXPECT_EQ(manager->selected_channel(), std::optional<std::uint16_t>(1));
    ASSERT_TRUE(manager->try_start_recording("transcribe", VadGating::Off));
    auto channel = manager->set_channel(0);
    ASSERT_FALSE(channel);
    EXPECT_EQ(channel.error(), "Cannot change the input channel while recording");
    // Earshot is already the configured backend, so the refusal comes from the recording in
    // progress and not from the choice itself.
    auto backend = manager->set_vad_backend(settings::VadBackend::earshot);
    ASSERT_FALSE(backend);
    EXPECT_EQ(backend.error(), "Cannot change the VAD backend while recording");
}

TEST(AudioManager, ABackendThatCannotBeBuiltChangesNothing) {
    Rig rig;
    rig.app->change([](auto & s) { s.always_on_microphone = true; });
    auto manager = rig.make();
    auto changed = manager->set_vad_backend(settings::VadBackend::silero); // no Silero factory here
    ASSERT_FALSE(changed);
    // Only the start of the message is compared, as the rest carries the cause.
    EXPECT_TRUE(changed.error().starts_with("Failed to create SileroVad")) << changed.error();
    // The failed build must not cost the always-on stream: a switch has to have its new detector
    // before it gives anything up.
    EXPECT_TRUE(manager->is_stream_open());
    EXPECT_TRUE(manager->set_vad_backend(settings::VadBackend::earshot));
    EXPECT_TRUE(manager->is_stream_open());
    EXPECT_EQ(count_log("VAD backend changed to Earshot"), 1);
}

TEST(AudioManager, ModeChanges) {
    Rig rig;
    auto manager = rig.make();
    rig.backend->build_error = recorder::BackendError{"busy", recorder::BackendErrorKind::Busy};
    // Always-on mode is taken over only if its stream opens. With the device busy, the call fails
    // and the mode stays on demand.
    EXPECT_FALSE(manager->update_mode(MicrophoneMode::AlwaysOn));
    EXPECT_EQ(manager->mode(), MicrophoneMode::OnDemand);
    rig.backend->build_error.reset();
    ASSERT_TRUE(manager->update_mode(MicrophoneMode::AlwaysOn));
    EXPECT_TRUE(manager->is_stream_open());
    // Switching to on demand during a recording keeps the stream until the recording ends.
    ASSERT_TRUE(manager->try_start_recording("transcribe", VadGating::Off));
    ASSERT_TRUE(manager->update_mode(MicrophoneMode::OnDemand));
    EXPECT_TRUE(manager->is_stream_open());
    // The mode changed during the recording takes effect here, when the stop closes the stream.
    ASSERT_TRUE(manager->stop_recording("transcribe", manager->cancel_generation()));
    EXPECT_FALSE(manager->is_stream_open());
}

TEST(AudioManager, LazyCloseWaitsAndIsCancelledByANewRecording) {
    Rig rig;
    rig.app->change([](auto & s) { s.lazy_stream_close = true; });
    // A 300 ms window replaces the default of 30 seconds to keep the test short.
    auto manager = rig.make(std::chrono::milliseconds(300));
    rig.keep_feeding();
    ASSERT_TRUE(manager->try_start_recording("transcribe", VadGating::Off));
    ASSERT_TRUE(manager->stop_recording("transcribe", manager->cancel_generation()));
    EXPECT_TRUE(manager->is_stream_open());
    // A recording inside the window keeps the stream; only the idle close after it applies.
    ASSERT_TRUE(manager->try_start_recording("transcribe", VadGating::Off));
    // 450 ms outlasts the 300 ms window of the first stop, so a close left pending from it would
    // have fired by now, in the middle of this recording.
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    EXPECT_TRUE(manager->is_stream_open());
    ASSERT_TRUE(manager->stop_recording("transcribe", manager->cancel_generation()));
    ASSERT_TRUE(FakeBackend::eventually([&] { return !manager->is_stream_open(); }));
    // A single close line shows that only the second stop's timer ran to its end, and a single
    // build shows that both recordings shared one stream.
    EXPECT_EQ(count_log("Closing idle microphone stream after 0.3s"), 1);
    EXPECT_EQ(rig.backend->streams_built.load(), 1);
}

TEST(AudioManager, AReopenForADeviceChangeUsesTheNewChoice) {
    Rig rig;
    rig.app->change([](auto & s) { s.always_on_microphone = true; });
    auto manager = rig.make();
    EXPECT_EQ(manager->stream_info()->device.name, "Desk Mic");
    // The new choice is stored first, because the reopen resolves the device from the settings.
    rig.app->change([](auto & s) { s.selected_microphone = "USB Mic"; });
    ASSERT_TRUE(manager->reopen_for_device_change());
    EXPECT_EQ(manager->stream_info()->device.name, "USB Mic");
}

TEST(AudioManager, TheDetectorSlotCanBeExchangedForASwitchDoneOutside) {
    Rig rig;
    auto manager = rig.make();
    ASSERT_TRUE(manager->preload_vad());
    // Held to the end of the test, as the calls below expect. Being declared after the manager,
    // the lock is released before the manager is destroyed.
    auto lock = manager->lock_status();
    EXPECT_FALSE(manager->recording_in_progress_locked());
    auto built = manager->build_capture_vad(settings::VadBackend::earshot);
    ASSERT_TRUE(built);
    // The new detector goes into the slot and the preloaded one comes out.
    auto old = manager->exchange_detector(std::move(*built));
    EXPECT_NE(old.vad, nullptr);
    // Passing an empty detector takes out the one just installed, recognised by its frame size of
    // 256, and leaves the slot empty.
    EXPECT_EQ(manager->exchange_detector({}).vad->frame_size(), 256u);
    EXPECT_EQ(manager->exchange_detector(std::move(old)).vad, nullptr); // the slot was empty
}

// ---- device resolution ------------------------------------------------------------------------------

TEST(DeviceResolution, Table) {
    auto devices = std::vector<recorder::InputDevice>{};
    // Two devices share the name "USB Mic" on purpose; the table expects "b", the first of them in
    // the list.
    for (auto [id, name] : {std::pair{"a", "Desk Mic"}, {"b", "USB Mic"}, {"c", "USB Mic"}, {"d", "Lid Mic"}})
        devices.push_back(recorder::InputDevice{.id = id, .name = name});
    struct Case {
        const char * what;
        std::optional<std::string> selected;
        std::optional<std::string> clamshell;
        bool lid_closed;
        bool listing_fails;
        std::optional<std::string> device;
        // Set only when a listing succeeded without the selected name. The manager forgets a
        // microphone reported here, so other failures must not fill it.
        std::optional<std::string> missing;
        // Calls to list_devices. It is 0 where no name needs looking up, which spares the cost of
        // a listing.
        int listings;
    };
    // With the lid closed the clamshell microphone replaces the selected one, so "Lid Mic" gives
    // "d". If it is gone, the default is used and nothing is reported missing, so the selected
    // microphone is not blamed. A failed listing reports nothing either: it does not prove that
    // the name has vanished.
    const Case cases[] = {
        {"nothing configured", {}, {}, false, false, {}, {}, 0},
        {"saved name", "USB Mic", {}, false, false, "b", {}, 1},
        {"vanished name", "Gone", {}, false, false, {}, "Gone", 1},
        {"letter case differs", "usb mic", {}, false, false, {}, "usb mic", 1},
        {"listing fails", "USB Mic", {}, false, true, {}, {}, 1},
        {"lid open", {}, "Lid Mic", false, false, {}, {}, 0},
        {"lid closed", "USB Mic", "Lid Mic", true, false, "d", {}, 1},
        {"lid closed, clamshell mic gone", "USB Mic", "Gone", true, false, {}, {}, 1},
    };
    for (const auto & c : cases) {
        int listings = 0;
        DeviceEnvironment env;
        env.list_devices =
            [&]() -> std::expected<std::vector<recorder::InputDevice>, recorder::RecorderError> {
            ++listings;
            if (c.listing_fails)
                return std::unexpected(recorder::RecorderError::bare(recorder::RecorderErrorKind::Backend));
            return devices;
        };
        env.lid_closed = [&] { return c.lid_closed; };
        settings::AppSettings s;
        s.selected_microphone = c.selected;
        s.clamshell_microphone = c.clamshell;
        // A fresh cache for each case, so the first resolution cannot be answered from an earlier
        // one.
        DeviceCache cache;
        auto resolved = resolve_device(cache, s, env);
        EXPECT_EQ(resolved.device_id, c.device) << c.what;
        EXPECT_EQ(resolved.missing_microphone, c.missing) << c.what;
        EXPECT_FALSE(resolved.from_cache) << c.what;
        EXPECT_EQ(listings, c.listings) << c.what;
        if (c.device) { // found names are cached until invalidated
            auto again = resolve_device(cache, s, env);
            EXPECT_TRUE(again.from_cache) << c.what;
            EXPECT_EQ(again.device_id, c.device) << c.what;
            // The listing count has not moved, so the second answer came without asking for the
            // devices again.
            EXPECT_EQ(listings, c.listings) << c.what;
            cache.invalidate();
            EXPECT_FALSE(resolve_device(cache, s, env).from_cache) << c.what;
        }
    }
}

TEST(DeviceResolution, TheLidStateComesFromTheAcpiButtonAndUnknownIsOpen) {
    // The process id in the name keeps test runs at the same time out of each other's directory.
    const auto root = std::filesystem::temp_directory_path() / ("audio-lid-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    EXPECT_FALSE(lid_closed_in(root, false)); // no lid button at all
    std::filesystem::create_directories(root / "LID0");
    for (const auto & [text, closed] : std::vector<std::pair<std::string, bool>>{
             {"state:      closed\n", true}, {"state:      open\n", false}, {"garbage\n", false}}) {
        // The temporary stream closes at the end of this statement, so the text is in the file
        // before the next line reads it. Opening it again truncates, so each text replaces the one
        // before.
        std::ofstream(root / "LID0" / "state") << text;
        EXPECT_EQ(lid_closed_in(root, false), closed) << text;
    }
    std::filesystem::remove_all(root);
}

TEST(DeviceResolution, ACachedDeviceThatFailsToOpenIsResolvedAgain) {
    Rig rig;
    rig.app->change([](auto & s) {
        s.always_on_microphone = true;
        s.selected_microphone = "USB Mic";
    });
    // Creation opens the always-on stream and leaves the id found for "USB Mic" in the cache.
    auto manager = rig.make();
    // The same name now belongs to another device; the cached id no longer opens.
    rig.backend->devices[1].device.id = "fake:usb-2";
    // Used here for its side effect: with the stream open and nothing recording, a channel change
    // reopens it, first with the cached id and then with the one looked up afresh.
    ASSERT_TRUE(manager->set_channel(std::nullopt));
    EXPECT_EQ(count_log("re-resolving device and retrying once"), 1);
    EXPECT_EQ(manager->stream_info()->device.id, "fake:usb-2");
}

} // namespace
