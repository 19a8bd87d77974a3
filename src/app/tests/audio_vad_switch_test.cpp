// Switching the voice-activity detector of a running audio manager through the settings' switch: the
// stream is reopened around the swap, and a reopening that fails puts the old detector back.
#include "app/audio_vad_switch.h"
#include "audio_test_support.h"
#include "managers/audio/recording_manager.h"
#include "pulse_server.h"
#include "speech_binding/silero_vad.h"

#include <gtest/gtest.h>

namespace {

using namespace sonvera;
using recorder::testing::PulseServer;

// Fixture that runs a real AudioRecordingManager against a private sound server and a real Silero
// model. The members are destroyed in reverse order, so the manager goes before the app it shares
// and the server it records from.
struct VadSwitch : ::testing::Test {
    std::unique_ptr<PulseServer> server;
    std::shared_ptr<audio::testing::FakeAudioApp> app = std::make_shared<audio::testing::FakeAudioApp>();
    std::shared_ptr<audio::AudioRecordingManager> manager;

    void SetUp() override {
        std::string why;
        // The server offers 16000 Hz mono. On failure it returns nothing and leaves the reason in
        // why.
        server = PulseServer::start(16000, 1, why);
        ASSERT_TRUE(server) << why;
        app->resources = audio::testing::built_resource_dir();
        app->data = server->folder();
        app->change([](auto & s) {
            // The stream has to be open without any recording, since the tests are about reopening
            // a running stream; the last assertion of SetUp checks this.
            s.always_on_microphone = true;
            s.vad_backend = settings::VadBackend::silero;
        });
        audio::AudioManagerParts parts;
        parts.app = app;
        parts.devices.lid_closed = [] { return false; };
        // The factory opens the model from the tests' cache and hands its error on unchanged, so a
        // model that cannot be opened surfaces as an error value and not as an exception.
        parts.vad.make_silero = []() -> audio_toolkit::VadBackendResult {
            auto opened =
                murmex_cpp::SileroVad::open(audio::testing::model_cache_dir() / "silero-vad-v6.2-F32.gguf");
            if (!opened)
                return std::unexpected(opened.error());
            return std::unique_ptr<audio_toolkit::VoiceActivityDetector>(std::move(*opened));
        };
        auto created = audio::AudioRecordingManager::create(std::move(parts));
        ASSERT_TRUE(created) << created.error().display();
        manager = *created;
        ASSERT_TRUE(manager->is_stream_open());
    }

    // Silero takes frames of 512 samples; the built-in detector takes shorter ones.
    bool holds_silero() {
        // The detector is inspected by taking it out, with an empty CaptureVad left in its place,
        // and is then put back. The manager is without a detector between the two exchanges, so
        // call this only while nothing is recording. A manager holding none gives false.
        auto held = manager->exchange_detector(audio_toolkit::CaptureVad{});
        const bool silero = held.vad && held.vad->frame_size() == 512;
        manager->exchange_detector(std::move(held));
        return silero;
    }
};

TEST_F(VadSwitch, ReopensTheStreamAroundTheSwap) {
    auto target = app::audio_vad_switch(manager);
    EXPECT_TRUE(holds_silero());
    // The chunk size follows the detector's frame size, 512 samples or 32 ms at 16000 Hz, which is
    // why a swap needs the stream reopened and not just another detector.
    EXPECT_EQ(manager->stream_info()->frames_per_chunk, 512u);
    ASSERT_TRUE(commands::set_vad_backend(*target, settings::VadBackend::earshot));
    EXPECT_TRUE(manager->is_stream_open());
    EXPECT_FALSE(holds_silero());
    // Checked besides the detector itself: a swap that left the old stream running would still
    // deliver chunks of 512.
    EXPECT_NE(manager->stream_info()->frames_per_chunk, 512u);
    ASSERT_TRUE(commands::set_vad_backend(*target, settings::VadBackend::silero));
    EXPECT_TRUE(holds_silero());
    EXPECT_EQ(manager->stream_info()->frames_per_chunk, 512u);
}

TEST_F(VadSwitch, AFailedReopenPutsTheOldDetectorBack) {
    auto target = app::audio_vad_switch(manager);
    server.reset(); // the sound server goes away under the open stream
    auto switched = commands::set_vad_backend(*target, settings::VadBackend::earshot);
    ASSERT_FALSE(switched);
    // Only the beginning is compared, because what follows the colon is the cause of the failed
    // opening.
    EXPECT_TRUE(switched.error().starts_with("Failed to reopen microphone with Earshot VAD: "))
        << switched.error();
    // The check needs no sound server, since it only exchanges the detector.
    EXPECT_TRUE(holds_silero());
}

TEST_F(VadSwitch, IsRefusedWhileRecording) {
    auto target = app::audio_vad_switch(manager);
    // The recording runs with gating off, so the refusal depends on a recording being in progress
    // and not on the detector being in use.
    auto started = manager->try_start_recording("transcribe", audio::VadGating::Off);
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(commands::set_vad_backend(*target, settings::VadBackend::earshot).error(),
              "Cannot change the VAD backend while recording");
    // The recording has the detector; it comes back unchanged.
    manager->cancel_recording();
    EXPECT_TRUE(holds_silero());
}

} // namespace
