/*
 * Works out the language a model runs in, and whether a separate detector has to listen first.
 * resolve_language_policy tries an explicit selection against the model's list, then has
 * classify_spoken_languages sort the user's spoken languages into one outcome, and turns that
 * outcome into a plan. Both go through find_model_language, which answers in the model's own
 * spelling of a code. No state is kept, so the same arguments give the same plan.
 */
#include "managers/transcription/language_policy.h"

#include "settings/locale.h"

namespace sonvera::transcription {
namespace {

using settings::normalize_language_code;

// Cuts at the first '-' or '_': "pt-BR" and "pt_BR" both give "pt". Without a separator
// find_first_of yields npos, and substr then keeps the whole code.
std::string_view primary_subtag(std::string_view code) {
    return code.substr(0, code.find_first_of("-_"));
}

// Several entries still count as one language when they normalize to the same code. An empty list
// says nothing about the model, so it is not one language.
bool one_language_model(const std::vector<std::string> & languages) {
    if (languages.empty())
        return false;
    const std::string first = normalize_language_code(languages.front());
    for (const auto & language : languages)
        if (normalize_language_code(language) != first)
            return false;
    return true;
}

} // namespace

std::optional<std::string> find_model_language(std::string_view code,
                                               const std::vector<std::string> & model_languages) {
    // The first entry with the same primary subtag wins, so the order of the model's list matters:
    // "pt-BR" against {"en", "pt"} returns "pt". The comparison is case-sensitive.
    for (const auto & entry : model_languages)
        if (primary_subtag(entry) == primary_subtag(code))
            return entry;
    const std::string normalized = normalize_language_code(code);
    for (const auto & entry : model_languages)
        if (normalize_language_code(entry) == normalized)
            return entry;
    return std::nullopt;
}

// Picks a language without listening. A single spoken language the model knows comes first, then
// English, then the model's first entry. Spoken {"de", "fr"} with model {"es", "en", "de"} gives
// "en", because two spoken languages settle nothing.
std::string default_model_language(const std::vector<std::string> & spoken_languages,
                                   const std::vector<std::string> & model_languages) {
    if (model_languages.empty())
        return "auto";
    if (spoken_languages.size() == 1)
        if (auto found = find_model_language(spoken_languages.front(), model_languages))
            return *found;
    for (const auto & entry : model_languages)
        if (primary_subtag(entry) == "en")
            return entry;
    const std::string & first = model_languages.front();
    return first == "zh-Hans" || first == "zh-Hant" ? "zh" : first;
}

// The order of the checks matters: a model that detects by itself ends the search before any list
// is compared, and a one-language model gets its language even when the user named no spoken
// languages.
SpokenLanguageMatch classify_spoken_languages(const ModelLanguageFacts & facts,
                                              const std::vector<std::string> & spoken_languages,
                                              const std::vector<std::string> & detector_languages) {
    if (facts.supports_language_detection)
        return spoken::ModelDetects{};
    if (facts.languages.empty())
        return spoken::Single{"auto"};
    if (one_language_model(facts.languages))
        return spoken::Single{default_model_language(spoken_languages, facts.languages)};
    if (spoken_languages.empty())
        return spoken::NoMatch{};
    std::vector<std::string> matches;
    for (const auto & code : spoken_languages) {
        auto found = find_model_language(code, facts.languages);
        if (!found)
            continue;
        // Two spoken codes can lead to one model entry: "pt-BR" and "pt-PT" both find "pt".
        // Counting it once yields Single instead of a needless detection.
        bool repeated = false;
        for (const auto & match : matches)
            repeated = repeated || normalize_language_code(match) == normalize_language_code(*found);
        if (!repeated)
            matches.push_back(std::move(*found));
    }
    if (matches.empty())
        return spoken::NoMatch{};
    if (matches.size() == 1)
        return spoken::Single{matches.front()};
    std::vector<std::string> labels;
    std::vector<std::string> undetectable;
    // Labels keep the detector's own spelling. When nothing is undetectable, labels[i] belongs to
    // matches[i]. One match without a label is enough to rule detection out.
    for (const auto & match : matches) {
        const std::string normalized = normalize_language_code(match);
        bool found = false;
        for (const auto & label : detector_languages)
            if (normalize_language_code(label) == normalized) {
                labels.push_back(label);
                found = true;
                break;
            }
        if (!found)
            undetectable.push_back(match);
    }
    if (undetectable.empty())
        return spoken::Detectable{matches, labels};
    return spoken::Undetectable{matches, undetectable};
}

LanguagePlan resolve_language_policy(std::string_view selected_language,
                                     const std::vector<std::string> & spoken_languages,
                                     const ModelLanguageFacts & facts, bool always_detect,
                                     const std::vector<std::string> & detector_languages) {
    const bool automatic = selected_language == "auto";
    if (facts.languages.empty()) {
        if (automatic)
            return plan::ModelDetects{};
        return plan::Use{std::string(selected_language), LanguageSource::selected};
    }
    // A selection the model does not list falls through and is treated like "auto" from here on.
    if (!automatic)
        if (auto found = find_model_language(selected_language, facts.languages))
            return plan::Use{*found, LanguageSource::selected};
    const auto match = classify_spoken_languages(facts, spoken_languages, detector_languages);
    if (std::holds_alternative<spoken::ModelDetects>(match)) {
        if (!always_detect || facts.supports_streaming)
            return plan::ModelDetects{};
        // With its own detection switched off in this copy, the model is classified by its
        // language list instead of stopping at the first check.
        ModelLanguageFacts plain = facts;
        plain.supports_language_detection = false;
        plain.supports_streaming = false;
        const auto again = classify_spoken_languages(plain, spoken_languages, detector_languages);
        if (const auto * single = std::get_if<spoken::Single>(&again))
            return plan::Use{single->language, LanguageSource::selected};
        // The final true lets the model's own detection step in for ours, which the Detect plan
        // further down cannot offer.
        if (const auto * detectable = std::get_if<spoken::Detectable>(&again))
            return plan::Detect{detectable->preferred, detectable->detector_labels, true};
        return plan::ModelDetects{};
    }
    if (const auto * single = std::get_if<spoken::Single>(&match))
        return plan::Use{single->language, one_language_model(facts.languages) ? LanguageSource::model
                                                                               : LanguageSource::selected};
    if (const auto * detectable = std::get_if<spoken::Detectable>(&match))
        return plan::Detect{detectable->preferred, detectable->detector_labels, false};
    if (const auto * undetectable = std::get_if<spoken::Undetectable>(&match))
        return plan::Use{undetectable->preferred.front(), LanguageSource::fallback};
    // Only NoMatch is left here.
    return plan::Use{default_model_language(spoken_languages, facts.languages), LanguageSource::fallback};
}

} // namespace sonvera::transcription
