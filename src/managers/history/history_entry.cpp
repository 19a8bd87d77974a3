/*
 * Translates LanguageSource to and from the text used in database rows and JSON, with both
 * directions searching one table so that they cannot disagree.
 */
#include "managers/history/history_entry.h"

#include <array>
#include <utility>

namespace sonvera::history {
namespace {

// Rows hold these texts, so renaming one makes older rows parse to no value. A new enumerator
// needs a pair here and a larger array size; without it, its label would be "fallback".
constexpr std::array<std::pair<LanguageSource, std::string_view>, 4> labels = {{
    {LanguageSource::selected, "selected"},
    {LanguageSource::model, "model"},
    {LanguageSource::detected, "detected"},
    {LanguageSource::fallback, "fallback"},
}};

} // namespace

std::string_view language_source_label(LanguageSource source) {
    for (const auto & [value, label] : labels) {
        if (value == source)
            return label;
    }
    return "fallback";
}

std::optional<LanguageSource> parse_language_source(std::string_view label) {
    for (const auto & [value, text] : labels) {
        if (text == label)
            return value;
    }
    return std::nullopt;
}

std::optional<std::string> language_source_text(const std::optional<LanguageSource> & source) {
    if (!source)
        return std::nullopt;
    return std::string(language_source_label(*source));
}

} // namespace sonvera::history
