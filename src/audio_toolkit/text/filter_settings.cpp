/*
 * Copies the clean-up's part of the application settings field by field, so a new clean-up setting
 * has to be added here to reach callers of this function.
 */
#include "audio_toolkit/text/filter_settings.h"

namespace sonvera::audio_toolkit {

TranscriptFilterSettings transcript_filter_settings(const settings::AppSettings & settings) {
    return TranscriptFilterSettings{
        .custom_words = settings.custom_words,
        .word_correction_threshold = settings.word_correction_threshold,
        .filler_word_removal_enabled = settings.filler_word_removal_enabled,
        .custom_filler_words = settings.custom_filler_words,
        .chinese_script = settings.chinese_script,
    };
}

} // namespace sonvera::audio_toolkit
