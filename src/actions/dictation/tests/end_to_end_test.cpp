// One dictation end to end: a push-to-talk press on the coordinator, espeak-ng speech into the pipe
// source of a private PulseAudio server, the release, and the trained Moonshine tiny model transcribing
// through a real worker process; the history row, its recording and the text handed to the output.
#include "actions/dictation/after_stop_task.h"
#include "actions/dictation/coordinator_ports.h"
#include "fake_host.h"
#include "fakes.h"
#include "managers/audio/wav_file.h"
#include "moonshine_registry.h"
#include "pulse_server.h"
#include "transcription_coordinator/coordinator.h"

#include "engine_supervisor/executable_identity.h"
#include "managers/transcription/ports.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <thread>

namespace sonvera::actions {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::MoonshineRegistry;
// A function pointer, so the environment is read again at each call and not once at start-up.
const auto cached_model = testing::cached_moonshine_tiny;

TEST(DictationEndToEnd, PressSpeakReleaseGivesAHistoryRowItsRecordingAndTheText) {
    // A missing model fails the test instead of skipping it, so a machine without the model cannot
    // report a pass.
    if (!fs::exists(cached_model()))
        GTEST_FAIL() << "the trained model " << cached_model() << " is missing; run scripts/fetch-models";
    std::string why;
    auto server = recorder::testing::PulseServer::start(16000, 1, why);
    ASSERT_TRUE(server) << why;
    auto speech =
        recorder::testing::speech_pcm("The quick brown fox jumps over the lazy dog.", 16000, 1, why);
    ASSERT_FALSE(speech.empty()) << why;

    // Default parts bring no fake devices, unlike make_manager, so the capture does not run on the
    // fake back end here.
    auto host = std::make_shared<testing::FakeHost>();
    host->app->data = server->folder();
    host->make_manager_with(audio::AudioManagerParts{});
    // An ASSERT inside make_manager_with returns from that function alone; without this check the
    // test would go on with a null manager.
    ASSERT_TRUE(host->manager);

    auto transcription_app = std::make_shared<transcription::testing::FakeApp>();
    transcription_app->settings.selected_model = "moonshine-tiny";
    transcription::ManagerParts parts;
    engine_supervisor::EngineConfig config;
    config.launch.program = SONVERA_EXECUTABLE;
    config.identity = engine_supervisor::identify_executable(SONVERA_EXECUTABLE).value();
    parts.engine = transcription::make_supervisor_engine(std::move(config));
    parts.models = std::make_shared<MoonshineRegistry>();
    parts.app = transcription_app;
    auto manager = std::make_shared<transcription::TranscriptionManager>(std::move(parts));
    // The lambda holds its own shared pointer, so the transcription manager lives as long as the
    // host that calls it through transcribe.
    host->transcriber = [manager](std::vector<float> samples) {
        return manager->transcribe(std::chrono::steady_clock::now(), std::move(samples));
    };

    // The host's model kick-off is a double; the real manager loads here, as the start would have it.
    manager->load_selected_model_in_background();
    // Waits at most 1200 × 50 ms = 60 s and stops as soon as a model is reported; the assertion
    // after it turns a timeout into a failure.
    for (int i = 0; i < 1200 && !manager->loaded_model_info(); ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(manager->loaded_model_info());

    auto started = transcription_coordinator::start_coordinator(std::make_shared<ActionMapPorts>(host));
    started.coordinator->send_input("transcribe", "ctrl+space", true,
                                    settings::ShortcutActivation::push_to_talk, 0ns, false);
    // The press takes effect on another thread, so the test polls for it, up to 200 × 10 ms = 2 s.
    for (int i = 0; i < 200 && !host->manager->is_recording(); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(host->manager->is_recording());
    ASSERT_TRUE(server->feed(speech, 2.0));
    // Leaves the tail of the speech time to get through the server to the capture before the
    // release ends the recording.
    std::this_thread::sleep_for(300ms);
    started.coordinator->send_input("transcribe", "ctrl+space", false,
                                    settings::ShortcutActivation::push_to_talk, 0ns, false);
    // The stop only queues its request in stops, because the host's spawn_after_stop_task starts
    // nothing.
    for (int i = 0; i < 200 && host->stops.empty(); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(host->stops.size(), 1u);

    // Run on the test's own thread, so the history row and the paste job can be checked as soon as
    // it returns.
    run_transcription_task(*host, host->stops[0]);
    // The coordinator handle goes first and its thread is joined after that; the join waits until
    // the thread has ended.
    started.coordinator.reset();
    started.thread.join();

    // Without a paste job the host's record is the best hint at where the dictation stopped, so it
    // is printed before the assertion ends the test.
    if (host->pastes.empty())
        for (const auto & line : host->seen())
            std::cerr << "host: " << line << "\n";
    ASSERT_EQ(host->pastes.size(), 1u) << "nothing was handed to the text output";
    const std::string text = host->pastes[0].text;
    // The sentence has nine words and up to three errors pass, since synthetic speech is not
    // transcribed perfectly each time.
    const int errors = recorder::testing::word_errors("The quick brown fox jumps over the lazy dog.", text);
    EXPECT_LE(errors, 3) << text;
    // The history starts in a fresh folder, so the dictation's row is the first and has id 1. The
    // check below needs both parts: the lookup succeeded, and it found a row.
    auto row = host->history_manager->get_entry_by_id(1);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->transcription_text, text);
    auto wav = audio::read_wav_file(host->history_manager->recordings_dir() / (*row)->file_name);
    ASSERT_TRUE(wav) << wav.error();
    // The kept recording must hold as many samples as the paste job reports, so nothing was cut or
    // padded on the way to the file.
    EXPECT_EQ(wav->samples.size(), host->pastes[0].sample_count);
    // One copy is kept because seen() returns a new vector per call; begin and end of two calls
    // would not belong together.
    const auto lines = host->seen();
    EXPECT_NE(std::find(lines.begin(), lines.end(), R"(event recording-state-event {"phase":"stopped"})"),
              lines.end());
}

} // namespace
} // namespace sonvera::actions
