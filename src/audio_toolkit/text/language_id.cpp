/*
 * Guesses a text's language with CLD2 and narrows the answer to what the caller accepts. CLD2
 * reports up to three candidates, strongest first; the loop cuts a candidate's code to its
 * lower-case primary subtag and returns the first one that passes the checks, or none.
 */
#include "audio_toolkit/text/language_id.h"

#include <cld2/public/compact_lang_det.h>

#include <algorithm>
#include <array>

namespace sonvera::audio_toolkit {
namespace {

// A code without a separator is kept whole. "zh-Hant" and "ZH_tw" both become "zh", so script and
// region play no part in the comparison.
std::string primary_lowercase(std::string_view code) {
    std::string primary(code.substr(0, code.find_first_of("-_")));
    std::transform(primary.begin(), primary.end(), primary.begin(),
                   [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return primary;
}

} // namespace

std::optional<std::string> identify_text_language(std::string_view text,
                                                  std::span<const std::string> allowed) {
    if (text.empty())
        return std::nullopt;
    std::array<CLD2::Language, 3> languages{};
    std::array<int, 3> percents{};
    std::array<double, 3> scores{};
    int text_bytes = 0;
    bool reliable = false;
    // The check-UTF-8 entry point refuses invalid input instead of reading past it.
    int valid_prefix = 0;
    CLD2::ExtDetectLanguageSummaryCheckUTF8(text.data(), int(text.size()), true, nullptr, 0, languages.data(),
                                            percents.data(), scores.data(), nullptr, &text_bytes, &reliable,
                                            &valid_prefix);
    for (std::size_t i = 0; i < languages.size(); ++i) {
        // The percentage test also drops slots that still hold their initial zero.
        if (languages[i] == CLD2::UNKNOWN_LANGUAGE || percents[i] <= 0)
            continue;
        const std::string code = primary_lowercase(CLD2::LanguageCode(languages[i]));
        // A three-letter code such as "ceb" is passed over and the next candidate gets its turn.
        if (code.size() != 2)
            continue;
        if (allowed.empty())
            return code;
        if (std::any_of(allowed.begin(), allowed.end(),
                        [&](const std::string & a) { return primary_lowercase(a) == code; }))
            return code;
    }
    return std::nullopt;
}

} // namespace sonvera::audio_toolkit
