// A long dictation with live chunking: about fifty seconds of espeak-ng speech with pauses goes into the
// pipe source of a private PulseAudio server while push-to-talk is held; the trained Moonshine tiny model
// decodes the first chunk while the user still speaks, and the dictation's text is as good as the batch
// transcript of the same recording.
#include "actions/dictation/after_stop_task.h"
#include "actions/dictation/coordinator_ports.h"
#include "audio_test_support.h"
#include "fake_host.h"
#include "fakes.h"
#include "managers/audio/wav_file.h"
#include "moonshine_registry.h"
#include "pulse_server.h"
#include "transcription_coordinator/coordinator.h"

#include "engine_supervisor/executable_identity.h"
#include "managers/transcription/live_transcription.h"
#include "speech_binding/silero_vad.h"

#include <gtest/gtest.h>

#include <iostream>
#include <thread>

namespace sonvera::actions {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using audio::testing::count_log;

// Source of both the audio and the reference text, so an edit here changes the two together.
// Shorter sentences may miss the 47 s minimum that the test asserts.
const std::vector<std::string> sentences = {
    "Every morning the old fisherman walked down to the harbour before sunrise.",
    "He checked his nets, mended the torn parts, and loaded the small wooden boat.",
    "The sea was calm and the sky slowly turned from grey to a soft orange.",
    "Seagulls followed him out past the lighthouse, hoping for an easy breakfast.",
    "By noon he had caught enough fish to feed his family for the whole week.",
    "On the way back he watched the clouds gather above the distant hills.",
    "His daughter waited on the pier with a basket and a warm loaf of bread.",
    "Together they carried the catch to the market in the centre of the village.",
    "The baker, the teacher and the doctor all stopped to buy something from them.",
    "In the evening the family sat by the fire and told stories about the sea.",
};

// Errors per reference word: 3 errors against 60 words give 0.05. The casts prevent integer
// division, which would turn that into 0. The reference must contain at least one word.
double word_error_rate(const std::string & reference, const std::string & hypothesis) {
    return static_cast<double>(recorder::testing::word_errors(reference, hypothesis)) /
           static_cast<double>(recorder::testing::words(reference).size());
}

TEST(LiveDictation, ChunksAreDecodedWhileRecordingAndTheTextMatchesTheBatchTranscript) {
    if (!fs::exists(testing::cached_moonshine_tiny()))
        GTEST_FAIL() << "the trained model " << testing::cached_moonshine_tiny()
                     << " is missing; run scripts/fetch-models";
    std::string why;
    auto server = recorder::testing::PulseServer::start(16000, 1, why);
    ASSERT_TRUE(server) << why;
    // Each sentence carries 0.3 s of silence on each side; half a second more between sentences.
    std::vector<std::int16_t> speech;
    std::string spoken;
    for (const auto & sentence : sentences) {
        auto pcm = recorder::testing::speech_pcm(sentence, 16000, 1, why);
        ASSERT_FALSE(pcm.empty()) << why;
        speech.insert(speech.end(), pcm.begin(), pcm.end());
        speech.insert(speech.end(), 8000, 0);
        // Joined with single blanks and none in front; this is the reference for both error rates.
        spoken += (spoken.empty() ? "" : " ") + sentence;
    }
    // 47 × 16000 = 752000 samples. With less audio the dictation could end before the first chunk
    // is cut, and the live path would go untested.
    ASSERT_GT(speech.size(), 47u * 16000) << "long enough for a chunk to be cut while recording";

    // The audio manager is not built yet: its parts need the live audio hook, which in turn needs
    // the transcription manager made below.
    auto host = std::make_shared<testing::FakeHost>();
    host->app->data = server->folder();
    auto transcription_app = std::make_shared<transcription::testing::FakeApp>();
    transcription_app->settings.selected_model = "moonshine-tiny";
    transcription_app->settings.long_form_chunking = true;
    transcription::ManagerParts parts;
    engine_supervisor::EngineConfig config;
    config.launch.program = SONVERA_EXECUTABLE;
    config.identity = engine_supervisor::identify_executable(SONVERA_EXECUTABLE).value();
    parts.engine = transcription::make_supervisor_engine(std::move(config));
    parts.models = std::make_shared<testing::MoonshineRegistry>();
    parts.app = transcription_app;
    parts.idle_cycle = 0ms;
    parts.vad_factory = [](settings::VadBackend) -> audio_toolkit::VadBackendResult {
        // The requested back end is ignored and the Silero model from the cache is opened for any
        // of them. A failure to open is handed back as the factory's error.
        auto opened =
            murmex_cpp::SileroVad::open(audio::testing::model_cache_dir() / "silero-vad-v6.2-F32.gguf");
        if (!opened)
            return std::unexpected(opened.error());
        return std::unique_ptr<audio_toolkit::VoiceActivityDetector>(std::move(*opened));
    };
    auto manager = std::make_shared<transcription::TranscriptionManager>(std::move(parts));

    // The wiring of the application: the capture's audio reaches the live transcription, the start and
    // the cancel reach the manager, and the stop's transcription takes over the live result.
    audio::AudioManagerParts audio_parts;
    // Set in the parts directly; make_manager_with leaves it alone because the host's own
    // live_audio is empty.
    audio_parts.live_audio = [manager](std::span<const float> samples) {
        manager->forward_live_samples(samples);
    };
    host->make_manager_with(std::move(audio_parts));
    ASSERT_TRUE(host->manager);
    // Through these hooks the host's live calls reach the real manager. Each holds a shared
    // pointer, so the manager outlives the test's own handle if need be.
    host->on_live_start = [manager] { manager->start_stream(); };
    host->on_live_close = [manager] { manager->close_live_feed(); };
    // Replaces the host's simple flag, so the dictation code sees whether the manager's live
    // transcription is really active.
    host->live_query = [manager] { return manager->live_active(); };
    // Goes through run_transcription_blocking, which can use the live result; calling
    // manager->transcribe here, as the short end-to-end test does, would be a batch run.
    host->transcriber = [manager](std::vector<float> samples) {
        return transcription::run_transcription_blocking(*manager, std::move(samples));
    };
    // The host and the transcription manager read separate settings objects, so chunking has to be
    // switched on in both.
    host->app->change([](settings::AppSettings & s) { s.long_form_chunking = true; });

    // Loaded before the press, so the recording begins with the model ready and no polling is
    // needed.
    ASSERT_TRUE(manager->load_model("moonshine-tiny"));
    // Chunking is the live path under test for a model without streaming of its own; a streaming
    // model would make the log checks below meaningless.
    ASSERT_FALSE(manager->loaded_model_info()->capabilities.supports_streaming);
    // The log counts below then cover this dictation alone.
    audio::testing::clear_log();

    auto started = transcription_coordinator::start_coordinator(std::make_shared<ActionMapPorts>(host));
    started.coordinator->send_input("transcribe", "ctrl+space", true,
                                    settings::ShortcutActivation::push_to_talk, 0ns, false);
    for (int i = 0; i < 200 && !host->manager->is_recording(); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(host->manager->is_recording());
    // Shows that the press started the live path as well as the recording; otherwise the cause
    // would only surface at the end as a missing log line.
    ASSERT_TRUE(host->saw("live start"));
    const auto began = std::chrono::steady_clock::now();
    // Timing for whoever reads the output; nothing is asserted on it.
    const auto progress = [&](const char * what) {
        std::cerr << what << " after "
                  << std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count()
                  << " s\n";
    };
    ASSERT_TRUE(server->feed(speech, 2.0));
    progress("speech fed");
    std::this_thread::sleep_for(300ms);
    started.coordinator->send_input("transcribe", "ctrl+space", false,
                                    settings::ShortcutActivation::push_to_talk, 0ns, false);
    for (int i = 0; i < 200 && host->stops.empty(); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(host->stops.size(), 1u);
    // Runs the after-stop task on this thread; its transcribe call reaches the hook set above and
    // brings the live text into pastes.
    run_transcription_task(*host, host->stops[0]);
    progress("dictation transcribed");
    started.coordinator.reset();
    started.thread.join();

    if (host->pastes.empty())
        for (const auto & line : host->seen())
            std::cerr << "host: " << line << "\n";
    ASSERT_EQ(host->pastes.size(), 1u) << "nothing was handed to the text output";
    const std::string live_text = host->pastes[0].text;
    // These three counts prove which path produced the text. A silent fall-back to batch would
    // give an equally good transcript and pass the error-rate checks. They are taken before the
    // batch run below, which could add log lines of its own.
    EXPECT_EQ(count_log("Live long-form chunking started (model 'moonshine-tiny')"), 1);
    EXPECT_EQ(count_log(" chunks were decoded while recording"), 1);
    EXPECT_EQ(count_log("transcribing it in batch") + count_log("transcribing in batch"), 0);

    // The batch transcript of the very recording the dictation kept.
    auto row = host->history_manager->get_entry_by_id(1);
    // The history is new, so id 1 is this dictation; the lookup and the row are checked
    // separately.
    ASSERT_TRUE(row && *row);
    auto wav = audio::read_wav_file(host->history_manager->recordings_dir() / (*row)->file_name);
    ASSERT_TRUE(wav) << wav.error();
    // Decodes the same samples again as a whole, so a difference between the texts comes from live
    // chunking and not from the capture.
    auto batch = manager->transcribe(std::chrono::steady_clock::now(), wav->samples);
    progress("recording transcribed in batch");
    ASSERT_TRUE(batch) << batch.error().text;

    const double live_wer = word_error_rate(spoken, live_text);
    const double batch_wer = word_error_rate(spoken, batch->text);
    std::cerr << "live WER " << live_wer << " (" << live_text << ")\nbatch WER " << batch_wer << " ("
              << batch->text << ")\n";
    // The reference has 139 words, so 0.01 leaves room for one error more than in batch (1/139 is
    // about 0.007), while two more (about 0.014) fail.
    EXPECT_LE(live_wer, batch_wer + 0.01);
    // Keeps the comparison meaningful: two equally bad transcripts would pass the check above.
    // With 139 words, up to 34 errors are accepted.
    EXPECT_LE(batch_wer, 0.25) << "the recording itself is understandable";
}

} // namespace
} // namespace sonvera::actions
