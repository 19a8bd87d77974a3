#include "managers/transcription/prepared_run.h"

#include <gtest/gtest.h>

namespace sonvera::transcription {
namespace {

using namespace worker_protocol;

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
        ++calls;
        last_speech = speech.size();
        return answer_;
    }
    int calls = 0;
    std::size_t last_speech = 0;

private:
    Identification answer_;
};

const std::vector<float> ten_seconds(160000, 0.1f);

TEST(DetectLanguage, WithoutTheDetectorThePlanFallsBack) {
    NoLanguageIdentifier none;
    const settings::AppSettings settings;
    // First preferred language when the model cannot detect.
    auto run = detect_language(model({"en", "fr"}), settings, plan::Detect{{"fr", "en"}, {"fr", "en"}, false},
                               ten_seconds, none);
    EXPECT_EQ(run.language, "fr");
    EXPECT_EQ(run.source, LanguageSource::fallback);
    EXPECT_EQ(run.options.language, "fr");
    // The model's own detection when it can.
    run = detect_language(model({"en", "fr"}), settings, plan::Detect{{"fr", "en"}, {"fr", "en"}, true},
                          ten_seconds, none);
    EXPECT_EQ(run.language, std::nullopt);
    EXPECT_EQ(run.source, LanguageSource::fallback);
    EXPECT_EQ(run.options.language, std::nullopt);
}

TEST(DetectLanguage, DetectorChoiceAndItsLimits) {
    settings::AppSettings settings;
    settings.language_detection_window_secs = 45; // capped at 30 s
    ScriptedIdentifier zh({{{"zh", 0.4f}, {"en", 0.3f}}, 0.9f});
    const plan::Detect detect{{"en", "zh-Hans"}, {"en", "zh"}, false};
    const std::vector<float> minute(16000 * 60, 0.1f);
    auto run = detect_language(model({"en", "zh-Hans"}), settings, detect, minute, zh);
    EXPECT_EQ(run.run_language, "zh-Hans");
    EXPECT_EQ(run.source, LanguageSource::detected);
    EXPECT_EQ(zh.last_speech, 30u * 16000u);
    // A model that does not list the detected code runs without a language.
    run = detect_language(model({"en", "zh"}), settings, detect, minute, zh);
    EXPECT_EQ(run.language, std::nullopt);
    EXPECT_EQ(run.source, LanguageSource::model);
    // Too little audio: no detection, fallback.
    const std::vector<float> short_audio(7999, 0.1f);
    run = detect_language(model({"en", "zh-Hans"}), settings, detect, short_audio, zh);
    EXPECT_EQ(zh.calls, 2);
    EXPECT_EQ(run.language, "en");
    EXPECT_EQ(run.source, LanguageSource::fallback);
    // An answer outside the allowed labels.
    ScriptedIdentifier other({{{"de", 0.9f}}, 0.1f});
    run = detect_language(model({"en", "zh-Hans"}), settings, detect, minute, other);
    EXPECT_EQ(run.source, LanguageSource::fallback);
}

TEST(DetectLanguage, TranslationAndVocabulary) {
    NoLanguageIdentifier none;
    settings::AppSettings settings;
    settings.translate_to_english = true;
    settings.custom_words = {"Sonvera"};
    auto run = detect_language(model({"en", "de"}, true, true), settings,
                               plan::Use{"de", LanguageSource::selected}, {}, none);
    EXPECT_TRUE(run.translates_to_english);
    EXPECT_EQ(run.options.task, RunTask::Translate);
    EXPECT_EQ(run.options.target_language, "en");
    EXPECT_EQ(run.options.vocabulary, std::vector<std::string>{"Sonvera"});
    run = detect_language(model({"en", "de"}, true, false), settings,
                          plan::Use{"en", LanguageSource::selected}, {}, none);
    EXPECT_FALSE(run.translates_to_english);
    EXPECT_EQ(run.options.task, RunTask::Transcribe);
    EXPECT_EQ(run.options.target_language, std::nullopt);
    EXPECT_TRUE(run.options.vocabulary.empty());
    // "auto" never reaches the model.
    run = detect_language(model({}), settings, plan::Use{"auto", LanguageSource::selected}, {}, none);
    EXPECT_EQ(run.options.language, std::nullopt);
}

} // namespace
} // namespace sonvera::transcription
