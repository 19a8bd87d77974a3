/*
 * Runs SlotIdentifier against small model files written to a temporary directory. The fixture's
 * `current` plays the part of the detector file on disk, and the tests steer loading by changing
 * it between calls. How often a file was loaded is counted from captured log lines, which is why
 * the log is cleared before each test. The last test goes through detect_language with WAV files,
 * from finding speech to the logged result.
 */
#include "language_detection/detector.h"

#include "audio_toolkit/vad/build_vad.h"
#include "engine_supervisor/tests/log_capture.h"
#include "small_model.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

namespace sonvera::language_detection {
namespace {

namespace logs = engine_supervisor::testing;

// 16-bit mono PCM: the samples of the "data" chunk.
std::vector<float> read_pcm16(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A WAV file has a 12-byte RIFF header, then chunks of a 4-byte name, a 4-byte size and the
    // content. A file too short for one chunk header falls through to the failure below.
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        std::uint32_t size = 0;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
            // The size is cut to the bytes the file really holds, so a size field that is too
            // large cannot lead to a read past the end.
            std::vector<float> samples(std::min<std::size_t>(size, bytes.size() - at - 8) / 2);
            for (std::size_t i = 0; i < samples.size(); ++i) {
                std::int16_t v = 0;
                std::memcpy(&v, bytes.data() + at + 8 + 2 * i, 2);
                samples[i] = static_cast<float>(v) / 32768.0f;
            }
            return samples;
        }
        // Chunks are padded to an even length: one of size 5 at offset 12 puts the next at 12 + 8
        // + 5 + 1 = 26.
        at += 8 + size + (size & 1);
    }
    ADD_FAILURE() << path << " has no data chunk";
    return {};
}

class DetectorFiles : public ::testing::Test {
protected:
    void SetUp() override {
        logs::capture_logs();
        logs::clear_logs();
        // The process id keeps test processes running at the same time out of each other's files.
        dir = std::filesystem::path(::testing::TempDir()) / ("langid-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::filesystem::path write(const std::string & name, const ecapa_test::SmallModel & model) {
        const auto path = dir / name;
        std::string why;
        EXPECT_TRUE(model.write(path.string(), why)) << why;
        return path;
    }

    // Counts since SetUp cleared the log, so the result covers the whole test so far, not just the
    // last call.
    std::size_t loads_of(const std::filesystem::path & path) {
        return logs::logged_with("Loaded the language detector " + path.string() + " in ").size();
    }

    std::filesystem::path dir;
    std::optional<std::filesystem::path> current;
    // The lambda reads `current` anew at each call, so assigning a path swaps the file under the
    // same identifier; while it is empty no detector is available.
    SlotIdentifier identifier{[this] { return current; }};
};

const std::vector<float> one_second(16000, 0.1f);

TEST_F(DetectorFiles, LoadedOnFirstUseKeptReplacedForAnotherFileAndUnloaded) {
    EXPECT_FALSE(identifier.available());
    const auto first = write("first.gguf", {});
    ecapa_test::SmallModel other;
    other.codes = {"sv", "fi"};
    other.names = {"Swedish", "Finnish"};
    other.aliases = {};
    const auto second = write("second.gguf", other);
    current = first;
    EXPECT_TRUE(identifier.available());
    for (int run = 0; run < 2; ++run) {
        auto found = identifier.identify(one_second, {"en", "de"});
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(found->candidates.size(), 2u);
    }
    // Two detections but one load: the second run used the detector kept in the slot.
    EXPECT_EQ(loads_of(first), 1u);
    current = second;
    auto found = identifier.identify(one_second, {"fi"});
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->candidates.front().code, "fi");
    EXPECT_EQ(loads_of(second), 1u);

    identifier.unload();
    EXPECT_FALSE(identifier.slot().detector.has_value());
    // The count covers the whole test, so replacing the first detector by the second did not log
    // this line; only the explicit unload did.
    EXPECT_EQ(logs::logged_exactly("Language detector unloaded"), 1u);
    ASSERT_TRUE(identifier.identify(one_second, {"sv"}));
    EXPECT_EQ(loads_of(second), 2u) << "loaded again after the unload";
}

// The request left behind must be honoured by the next detection, which still answers first and
// then empties the slot and clears the flag.
TEST_F(DetectorFiles, AnUnloadDuringADetectionHappensWhenItEnds) {
    current = write("model.gguf", {});
    ASSERT_TRUE(identifier.identify(one_second, {"en"}));
    {
        // A detection holds the slot: the unload only leaves its request.
        std::lock_guard busy(identifier.slot().mutex);
        identifier.unload();
        EXPECT_TRUE(identifier.slot().unload_requested.load());
        EXPECT_TRUE(identifier.slot().detector.has_value());
    }
    ASSERT_TRUE(identifier.identify(one_second, {"en"}));
    EXPECT_FALSE(identifier.slot().detector.has_value());
    EXPECT_FALSE(identifier.slot().unload_requested.load());
}

TEST_F(DetectorFiles, LoadAndRunFailuresAreErrorsAndLeaveTheSlotEmpty) {
    current = dir / "broken.gguf";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the detector tries to load it.
    std::ofstream(*current) << "not a model";
    auto found = identifier.identify(one_second, {"en"});
    ASSERT_FALSE(found);
    // Only the start is compared, since the rest of the message depends on the path and the
    // loader.
    EXPECT_EQ(found.error().rfind("Failed to load the language detector: model load failed: load ", 0), 0u)
        << found.error();
    EXPECT_FALSE(identifier.slot().detector.has_value());

    current = write("model.gguf", {});
    // The file is good but no label has the code "xx", so the load succeeds and the run fails;
    // unlike a failed load, this keeps the detector.
    found = identifier.identify(one_second, {"xx"});
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), "unsupported request: langid run: unsupported language (status 10)");
    EXPECT_TRUE(identifier.slot().detector.has_value()) << "the loaded detector stays";
}

// A detector whose bias settles the answer: German, whatever is said.
TEST_F(DetectorFiles, AKnownAnswerEndToEndOnSilenceThenSpeech) {
    ecapa_test::SmallModel german;
    german.favoured_label = 1;
    german.favour = 30.0f;
    current = write("german.gguf", german);
    const transcription::SpeechVadFactory earshot = [](settings::VadBackend backend) {
        return audio_toolkit::build_vad_backend(backend, audio_toolkit::VadEnvironment{});
    };
    settings::AppSettings settings;
    settings.vad_backend = settings::VadBackend::earshot;
    worker_protocol::LoadedInfo loaded;
    loaded.capabilities.languages = {"en", "de"};
    const transcription::plan::Detect plan{{"en", "de"}, {"en", "de"}, false};

    const std::vector<float> silence = read_pcm16(SPEECH_AUDIO_DIR "/silence.wav");
    auto run = transcription::detect_language(loaded, settings, plan, silence, identifier, earshot);
    EXPECT_EQ(run.language, "en");
    // Without speech the result is the fallback language, and the identifier is not asked to load
    // anything.
    EXPECT_EQ(run.source, transcription::LanguageSource::fallback);
    EXPECT_EQ(loads_of(*current), 0u) << "no speech, no detector";

    std::vector<float> speech;
    const std::vector<float> sentence = read_pcm16(SPEECH_AUDIO_DIR "/speech.wav");
    for (int i = 0; i < 3; ++i)
        speech.insert(speech.end(), sentence.begin(), sentence.end());
    run = transcription::detect_language(loaded, settings, plan, speech, identifier, earshot);
    EXPECT_EQ(run.language, "de");
    EXPECT_EQ(run.run_language, "de");
    EXPECT_EQ(run.source, transcription::LanguageSource::detected);
    // "de" is listed before "en" although the plan names "en" first, and the bias of 30 is strong
    // enough to round the shares to 100.0 and 0.0.
    const auto lines = logs::logged_with("Language detection: de (de 100.0%, en 0.0%; ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].target, "tarvo_app_lib::language_detection");
    EXPECT_NE(lines[0].message.find(" s of speech, allowed mass "), std::string::npos) << lines[0].message;
}

} // namespace
} // namespace sonvera::language_detection
