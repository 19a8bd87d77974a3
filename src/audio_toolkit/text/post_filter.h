#pragma once

#include "chinese_script/chinese_script.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sonvera::audio_toolkit {

// Where a transcription's language came from; every kind but the last two carries a code.
struct LanguageSource {
    enum class Kind {
        user_selected,
        model_constrained,
        model_detected,
        detected,
        text_detected,
        translated_to_english,
        unknown
    };
    Kind kind = Kind::unknown;
    std::string code;
};

// The settings the clean-up reads.
struct TranscriptFilterSettings {
    std::vector<std::string> custom_words;
    double word_correction_threshold = 0.18;
    bool filler_word_removal_enabled = true;
    std::optional<std::vector<std::string>> custom_filler_words;
    ChineseScript chinese_script = ChineseScript::as_transcribed;
};

enum class DetectedLanguage { chinese, cantonese, other };

DetectedLanguage map_detected_language(std::string_view code);

// The cleaned text: Chinese script, custom words, filler words, stutters, then white space.
std::string post_filter_transcript(std::string_view text, const TranscriptFilterSettings & settings,
                                   bool skip_custom_words, const LanguageSource & language_source,
                                   std::span<const std::string> candidate_languages);

} // namespace sonvera::audio_toolkit
