/*
 * Turns the language plan into the small JSON object the settings page reads. It resolves the same
 * policy a recording would use, then tells apart an honoured selection, a forced language with its
 * reason, a missing detector and plain automatic choice.
 */
#include "managers/transcription/language_status.h"

#include <nlohmann/json.hpp>

namespace sonvera::transcription {

std::string language_status_json(const LanguageStatusInputs & in,
                                 const std::vector<std::string> & detector_languages) {
    const auto plan = resolve_language_policy(in.selected_language, in.spoken_languages, in.facts,
                                              in.always_detect, detector_languages);
    nlohmann::ordered_json status;
    const auto * use = std::get_if<plan::Use>(&plan);
    // A plan::Use alone does not prove the selection was honoured, since an unlisted language also
    // ends in one; hence the second look at the model's list.
    if (in.selected_language != "auto" && use &&
        (in.facts.languages.empty() || find_model_language(in.selected_language, in.facts.languages))) {
        status["kind"] = "selected";
        status["language"] = use->language;
    } else if (use) {
        nlohmann::ordered_json reason;
        // The plan does not carry its reason, so the classification is run again to recover it.
        const auto match = classify_spoken_languages(in.facts, in.spoken_languages, detector_languages);
        if (const auto * undetectable = std::get_if<spoken::Undetectable>(&match)) {
            reason["kind"] = "undetectable";
            reason["languages"] = undetectable->undetectable;
        } else if (std::holds_alternative<spoken::NoMatch>(match)) {
            reason["kind"] = "no_match";
        } else {
            // Reached for a single match, and for a self-detecting model that always_detect
            // narrowed to one language.
            reason["kind"] = "one_language";
        }
        status["kind"] = "auto_unavailable";
        status["language"] = use->language;
        status["reason"] = reason;
    } else if (const auto * detect = std::get_if<plan::Detect>(&plan);
               detect && !in.detector_present && !detect->fall_back_to_model && !detect->preferred.empty()) {
        status["kind"] = "detector_missing";
        status["fallback"] = detect->preferred.front();
    } else {
        // Also covers a missing detector when the model can detect in its place.
        status["kind"] = "auto";
    }
    return status.dump();
}

} // namespace sonvera::transcription
