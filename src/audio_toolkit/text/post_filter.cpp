/*
 * Cleans a transcript in a fixed chain where a step works on the previous step's output. The
 * language is settled first, from the caller's source or from the raw text, because it decides
 * both the script conversion and the built-in filler list. Custom words are corrected before
 * fillers are removed. Collapsing repeats and tidying white space come last and run whatever the
 * settings say.
 */
#include "audio_toolkit/text/post_filter.h"

#include "audio_toolkit/log.h"
#include "audio_toolkit/text/custom_words.h"
#include "audio_toolkit/text/filler_words.h"
#include "audio_toolkit/text/language_id.h"

#include <re2/re2.h>

namespace sonvera::audio_toolkit {
namespace {

constexpr std::string_view transcription_target = "tarvo_app_lib::managers::transcription";

// Unicode White_Space, spelled out: RE2's \s is ASCII only.
#define SONVERA_WHITE_SPACE                                                                                  \
    "\\t\\n\\x{0B}\\f\\r "                                                                                   \
    "\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"

// Needs two or more characters, so a lone tab or line break inside the text stays as it is, while
// two line breaks become one space.
const re2::RE2 & white_space_run() {
    static const re2::RE2 pattern("[" SONVERA_WHITE_SPACE "]{2,}");
    return pattern;
}

const re2::RE2 & white_space_ends() {
    static const re2::RE2 pattern("^[" SONVERA_WHITE_SPACE "]+|[" SONVERA_WHITE_SPACE "]+$");
    return pattern;
}

#undef SONVERA_WHITE_SPACE

std::optional<std::string> text_language(std::string_view text, const TranscriptFilterSettings & settings,
                                         const LanguageSource & source,
                                         std::span<const std::string> candidate_languages) {
    using Kind = LanguageSource::Kind;
    if (source.kind == Kind::translated_to_english)
        return "en";
    if (source.kind != Kind::unknown)
        return source.code;
    // Detection runs only when its answer would be used, for a script conversion or for the
    // built-in fillers. A custom filler list, even an empty one, removes the second need.
    const bool wants_script = settings.chinese_script != ChineseScript::as_transcribed;
    const bool wants_builtin_fillers = settings.filler_word_removal_enabled && !settings.custom_filler_words;
    if (!wants_script && !wants_builtin_fillers)
        return std::nullopt;
    auto identified = identify_text_language(text, candidate_languages);
    if (identified)
        log_debug(transcription_target, "Text-based language detection resolved '{}'", *identified);
    return identified;
}

} // namespace

// Only the primary subtag counts: "zh-Hant" and "ZH" both give chinese. Cantonese is kept apart
// because the script conversion is told which of the two it gets.
DetectedLanguage map_detected_language(std::string_view code) {
    std::string primary(code.substr(0, code.find_first_of("-_")));
    for (char & c : primary)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    if (primary == "zh")
        return DetectedLanguage::chinese;
    if (primary == "yue")
        return DetectedLanguage::cantonese;
    return DetectedLanguage::other;
}

std::string post_filter_transcript(std::string_view text, const TranscriptFilterSettings & settings,
                                   bool skip_custom_words, const LanguageSource & language_source,
                                   std::span<const std::string> candidate_languages) {
    const auto language = text_language(text, settings, language_source, candidate_languages);
    std::string current(text);

    // With no known language, or one that is neither Chinese nor Cantonese, the script is left
    // alone.
    if (settings.chinese_script != ChineseScript::as_transcribed && language) {
        const DetectedLanguage detected = map_detected_language(*language);
        if (detected != DetectedLanguage::other)
            current = convert_chinese_script(current, detected == DetectedLanguage::cantonese,
                                             settings.chinese_script);
    }
    if (!settings.custom_words.empty() && !skip_custom_words)
        current = correct_custom_words(current, settings.custom_words, settings.word_correction_threshold);
    if (settings.filler_word_removal_enabled) {
        std::vector<FillerPattern> patterns;
        // A list that is present replaces the built-in words even when it is empty; only an absent
        // list selects them.
        if (settings.custom_filler_words) {
            patterns = compile_custom_filler_patterns(*settings.custom_filler_words);
        } else {
            for (std::string_view word : builtin_filler_words(language))
                push_filler_pattern(patterns, word);
        }
        current = remove_filler_words(current, patterns);
    }
    // Runs after filler removal so that repeats split by fillers count too: with "um" as a filler,
    // "the um the um the" is first cut to three "the" and then to one.
    current = collapse_repeated_words(current);
    // White space comes last so that gaps left by the steps above are squeezed as well.
    re2::RE2::GlobalReplace(&current, white_space_run(), " ");
    re2::RE2::GlobalReplace(&current, white_space_ends(), "");
    return current;
}

} // namespace sonvera::audio_toolkit
