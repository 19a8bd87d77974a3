#pragma once

// What the settings page shows about the language choice before anything is recorded.

#include "managers/transcription/language_policy.h"

#include <string>
#include <vector>

namespace sonvera::transcription {

struct LanguageStatusInputs {
    std::string selected_language;
    std::vector<std::string> spoken_languages;
    bool always_detect = false;
    ModelLanguageFacts facts; // from the model record; empty without one
    bool detector_present = false;
};

// The JSON answer: {"kind":"selected"|"auto"|"detector_missing"|"auto_unavailable", ...}.
std::string language_status_json(const LanguageStatusInputs & inputs,
                                 const std::vector<std::string> & detector_languages);

} // namespace sonvera::transcription
