#pragma once

// In which language the speech model runs, and whether our own detector has to listen first: a pure
// function of the settings, of what the model supports and of the languages the detector knows.

#include "managers/history/history_entry.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sonvera::transcription {

using history::LanguageSource;

struct ModelLanguageFacts {
    std::vector<std::string> languages;
    bool supports_language_detection = false;
    bool supports_streaming = false;
};

namespace plan {
struct Use {
    std::string language;
    LanguageSource source;
    bool operator==(const Use &) const = default;
};
struct ModelDetects {
    bool operator==(const ModelDetects &) const = default;
};
struct Detect {
    std::vector<std::string> preferred;
    std::vector<std::string> detector_labels;
    bool fall_back_to_model = false;
    bool operator==(const Detect &) const = default;
};
} // namespace plan
using LanguagePlan = std::variant<plan::Use, plan::ModelDetects, plan::Detect>;

namespace spoken {
struct ModelDetects {};
struct Single {
    std::string language;
};
struct Detectable {
    std::vector<std::string> preferred;
    std::vector<std::string> detector_labels;
};
struct Undetectable {
    std::vector<std::string> preferred;
    std::vector<std::string> undetectable;
};
struct NoMatch {};
} // namespace spoken
using SpokenLanguageMatch = std::variant<spoken::ModelDetects, spoken::Single, spoken::Detectable,
                                         spoken::Undetectable, spoken::NoMatch>;

// The entry of `model_languages` that names `code` (same primary subtag, else same normalized code).
std::optional<std::string> find_model_language(std::string_view code,
                                               const std::vector<std::string> & model_languages);
std::string default_model_language(const std::vector<std::string> & spoken_languages,
                                   const std::vector<std::string> & model_languages);
SpokenLanguageMatch classify_spoken_languages(const ModelLanguageFacts & facts,
                                              const std::vector<std::string> & spoken_languages,
                                              const std::vector<std::string> & detector_languages);
LanguagePlan resolve_language_policy(std::string_view selected_language,
                                     const std::vector<std::string> & spoken_languages,
                                     const ModelLanguageFacts & facts, bool always_detect,
                                     const std::vector<std::string> & detector_languages);

} // namespace sonvera::transcription
