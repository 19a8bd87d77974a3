/*
 * Checks how a language plan, the settings, the model's abilities and the audio are turned into
 * the run that the model receives. detect_language is driven with a plan::Use, which already names
 * the language, or a plan::Detect, which needs speech and a detector. For detection, the samples
 * pass through a voice-activity gate and speech_sample cuts a window from the result, which goes
 * to the detector; when a step yields nothing usable, the plan's fallback applies. Scripted
 * detectors and a loudness-based gate stand in for real models, so the results follow from the
 * sample values alone.
 */
#include "managers/transcription/prepared_run.h"

#include "fakes.h"
#include "engine_supervisor/tests/log_capture.h"

#include <gtest/gtest.h>

namespace sonvera::transcription {
namespace {

using namespace worker_protocol;

// Translation and vocabulary support are off unless a test asks for them, so a plain model(...)
// exercises language choice alone.
LoadedInfo model(std::vector<std::string> languages, bool translate = false, bool vocabulary = false) {
    LoadedInfo info;
    info.backend = "CPU";
    info.capabilities.languages = std::move(languages);
    info.capabilities.supports_translate = translate;
    info.supports_vocabulary = vocabulary;
    return info;
}

// A detector that answers as scripted and counts its calls.
class ScriptedIdentifier final : public LanguageIdentifier {
public:
    explicit ScriptedIdentifier(Identification answer) : answer_(std::move(answer)) {}
    bool available() const override { return true; }
    std::expected<Identification, std::string> identify(std::span<const float> speech,
                                                        const std::vector<std::string> &) override {
        // The count lets a test prove that detection was skipped, which the returned run alone
        // would not show.
        ++calls;
        last_speech = speech.size();
        return answer_;
    }
    int calls = 0;
    std::size_t last_speech = 0;

private:
    Identification answer_;
};

// 160000 samples at 16 kHz are ten seconds, and 0.1 is above the gate's 0.05, so it passes as
// speech.
const std::vector<float> ten_seconds(160000, 0.1f);

// Speech wherever a frame is louder than 0.05, through the debounced gate.
const SpeechVadFactory loudness = [](settings::VadBackend) -> audio_toolkit::VadBackendResult {
    // A new detector is built per call, so no gate state carries over from one recording to the
    // next.
    return std::make_unique<testing::LoudnessVad>();
};

TEST(DetectLanguage, WithoutTheDetectorThePlanFallsBack) {
    NoLanguageIdentifier none;
    const settings::AppSettings settings;
    // First preferred language when the model cannot detect.
    auto run = detect_language(model({"en", "fr"}), settings, plan::Detect{{"fr", "en"}, {"fr", "en"}, false},
                               ten_seconds, none, loudness);
    // The model lists "en" first and the plan "fr", so this shows that the plan's order decides.
    EXPECT_EQ(run.language, "fr");
    EXPECT_EQ(run.source, LanguageSource::fallback);
    EXPECT_EQ(run.options.language, "fr");
    // The model's own detection when it can.
    run = detect_language(model({"en", "fr"}), settings, plan::Detect{{"fr", "en"}, {"fr", "en"}, true},
                          ten_seconds, none, loudness);
    EXPECT_EQ(run.language, std::nullopt);
    EXPECT_EQ(run.source, LanguageSource::fallback);
    EXPECT_EQ(run.options.language, std::nullopt);
}

TEST(DetectLanguage, DetectorChoiceAndItsLimits) {
    settings::AppSettings settings;
    settings.language_detection_window_secs = 45; // capped at 30 s
    ScriptedIdentifier zh({{{"zh", 0.4f}, {"en", 0.3f}}, 0.9f});
    // The two lists run in parallel: the detector's label "zh" sits at the same position as
    // "zh-Hans", the code the run must use.
    const plan::Detect detect{{"en", "zh-Hans"}, {"en", "zh"}, false};
    const std::vector<float> minute(16000 * 60, 0.1f);
    auto run = detect_language(model({"en", "zh-Hans"}), settings, detect, minute, zh, loudness);
    EXPECT_EQ(run.run_language, "zh-Hans");
    EXPECT_EQ(run.source, LanguageSource::detected);
    // The minute holds 960000 samples; the 30 s cap passes 480000 of them to the detector.
    EXPECT_EQ(zh.last_speech, 30u * 16000u);
    // A model that does not list the detected code runs without a language.
    run = detect_language(model({"en", "zh"}), settings, detect, minute, zh, loudness);
    EXPECT_EQ(run.language, std::nullopt);
    EXPECT_EQ(run.source, LanguageSource::model);
    // Too little audio: no detection, fallback.
    const std::vector<float> short_audio(7999, 0.1f);
    run = detect_language(model({"en", "zh-Hans"}), settings, detect, short_audio, zh, loudness);
    // The count stays at the two earlier runs, so the short audio never reached the detector.
    EXPECT_EQ(zh.calls, 2);
    EXPECT_EQ(run.language, "en");
    EXPECT_EQ(run.source, LanguageSource::fallback);
    // An answer outside the allowed labels.
    ScriptedIdentifier other({{{"de", 0.9f}}, 0.1f});
    run = detect_language(model({"en", "zh-Hans"}), settings, detect, minute, other, loudness);
    EXPECT_EQ(run.source, LanguageSource::fallback);
}

TEST(DetectLanguage, TranslationAndVocabulary) {
    NoLanguageIdentifier none;
    settings::AppSettings settings;
    settings.translate_to_english = true;
    settings.custom_words = {"Sonvera"};
    // A plan::Use already carries its language, so empty audio and an absent detector are enough
    // here.
    auto run = detect_language(model({"en", "de"}, true, true), settings,
                               plan::Use{"de", LanguageSource::selected}, {}, none, loudness);
    EXPECT_TRUE(run.translates_to_english);
    EXPECT_EQ(run.options.task, RunTask::Translate);
    EXPECT_EQ(run.options.target_language, "en");
    EXPECT_EQ(run.options.vocabulary, std::vector<std::string>{"Sonvera"});
    // Two things change at once: the speech is already English, so the task stays Transcribe
    // although the model can translate, and the model takes no vocabulary, so the custom word is
    // dropped.
    run = detect_language(model({"en", "de"}, true, false), settings,
                          plan::Use{"en", LanguageSource::selected}, {}, none, loudness);
    EXPECT_FALSE(run.translates_to_english);
    EXPECT_EQ(run.options.task, RunTask::Transcribe);
    EXPECT_EQ(run.options.target_language, std::nullopt);
    EXPECT_TRUE(run.options.vocabulary.empty());
    // "auto" never reaches the model.
    run = detect_language(model({}), settings, plan::Use{"auto", LanguageSource::selected}, {}, none, loudness);
    EXPECT_EQ(run.options.language, std::nullopt);
}

TEST(DetectLanguage, TheSampleIsTheFirstWindowOfGatedSpeechInWholeFrames) {
    settings::AppSettings settings;
    settings.language_detection_window_secs = 1; // 2 s at least
    // Two seconds of silence, then speech of 0.5 that a trailing partial frame ends.
    std::vector<float> recording(32000, 0.0f);
    // The recording has 32000 + 48100 = 80100 samples, which is 156 frames of 512 and 228 samples
    // over.
    recording.insert(recording.end(), 3 * 16000 + 100, 0.5f);
    // The 1 s setting is raised to 2 s, and 2 * 16000 gives 32000 samples.
    const std::size_t window = 32000;
    const std::vector<float> sample = speech_sample(recording, window, loudness, settings.vad_backend);
    ASSERT_EQ(sample.size(), window);
    // Only the pre-roll replayed before the onset may be silence; the rest is the speech.
    const auto onset = std::find(sample.begin(), sample.end(), 0.5f);
    // The bound is 20 frames, or 10240 samples. It also fails if no speech was found, since onset
    // would then be 32000 samples in and the check below would pass on an empty range.
    EXPECT_LT(onset - sample.begin(), 512 * 20);
    EXPECT_TRUE(std::all_of(onset, sample.end(), [](float s) { return s == 0.5f; }));

    // Speech shorter than the window, ended by a partial frame: whole frames only.
    const std::vector<float> short_speech(512 * 20 + 100, 0.5f);
    EXPECT_EQ(speech_sample(short_speech, window, loudness, settings.vad_backend).size() % 512, 0u);

    ScriptedIdentifier en({{{"en", 0.9f}}, 1.0f});
    const plan::Detect detect{{"en", "fr"}, {"en", "fr"}, false};
    auto run = detect_language(model({"en", "fr"}), settings, detect, recording, en, loudness);
    EXPECT_EQ(en.last_speech, window);
    EXPECT_EQ(run.source, LanguageSource::detected);
}

TEST(DetectLanguage, SilenceAndAFailingDetectorLeaveTooLittleSpeech) {
    engine_supervisor::testing::capture_logs();
    const settings::AppSettings settings;
    // The detector would answer "en" while the fallback is "fr", so a wrongly made detection would
    // show in the language too.
    ScriptedIdentifier en({{{"en", 0.9f}}, 1.0f});
    const plan::Detect detect{{"fr", "en"}, {"fr", "en"}, false};
    const SpeechVadFactory broken = [](settings::VadBackend) -> audio_toolkit::VadBackendResult {
        return std::unexpected(std::string("Failed to create SileroVad: no model"));
    };
    const std::vector<float> silence(16000 * 5, 0.0f);
    // 500 samples do not fill one 512-sample frame, so the gate has nothing to judge.
    const std::vector<float> under_one_frame(500, 0.5f);
    struct Case {
        const char * what;
        // The samples and the factory are held by reference, so they must be named objects that
        // outlive the loop.
        const std::vector<float> & samples;
        const SpeechVadFactory & vad;
        std::size_t vad_warnings;
    };
    // The failing gate gets ten loud seconds, so its 0.00 s of speech comes from the failure and
    // not from the audio.
    for (const Case & c : {Case{"silence", silence, loudness, 0}, Case{"VAD failed", ten_seconds, broken, 1},
                           Case{"shorter than a frame", under_one_frame, loudness, 0}}) {
        SCOPED_TRACE(c.what);
        // Log lines are counted exactly, so those of the previous case must go first.
        engine_supervisor::testing::clear_logs();
        auto run = detect_language(model({"en", "fr"}), settings, detect, c.samples, en, c.vad);
        EXPECT_EQ(run.language, "fr");
        EXPECT_EQ(run.source, LanguageSource::fallback);
        // A failed gate ends in the same skip message as silence: the run goes on with the
        // fallback, and the failure itself shows up only as the extra warning checked next.
        EXPECT_EQ(engine_supervisor::testing::logged_exactly(
                      "Language detection: skipped, 0.00 s of speech is under the 0.5 s minimum; "
                      "transcribing as fr, the first preferred language"),
                  1u);
        EXPECT_EQ(engine_supervisor::testing::logged_exactly(
                      "Language detection: VAD failed: Failed to create SileroVad: no model"),
                  c.vad_warnings);
    }
    EXPECT_EQ(en.calls, 0);
}

} // namespace
} // namespace sonvera::transcription
