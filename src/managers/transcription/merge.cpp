/*
 * Joins the transcripts of a recording's pieces into one record and then answers questions about
 * that record's language. Merging carries the prepared run along unchanged, so the later steps can
 * weigh what was planned before the run against what the engine reported after it. Final language
 * and evidence are both worked out from the finished record, without altering it.
 */
#include "managers/transcription/merge.h"

#include "audio_toolkit/chunking/unspaced_script.h"
#include "settings/locale.h"

namespace sonvera::transcription {
namespace {

using Kind = audio_toolkit::LanguageSource::Kind;

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view space = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos)
        return {};
    // A non-space character exists by now, so the search from the end succeeds too.
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// The code point that starts (or, with `last`, ends) a UTF-8 text.
char32_t edge_code_point(std::string_view text, bool last) {
    // The text must not be empty: with `last`, size() - 1 would wrap around, and otherwise the
    // first byte would be read out of bounds.
    std::size_t at = 0;
    if (last) {
        at = text.size() - 1;
        while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
            --at;
    }
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // A sequence cut off by the end of the text yields the replacement character instead of a read
    // past the end. A whole one folds in six bits per continuation byte: E3 81 82 starts with 3,
    // then gives 0xC1, then 0x3042.
    if (at + length > text.size())
        return 0xFFFD;
    char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    for (std::size_t k = 1; k < length; ++k)
        c = (c << 6) | (byte(at + k) & 0x3F);
    return c;
}

bool meaningful(const std::optional<std::string> & language) {
    return language && !language->empty() && *language != "auto";
}

} // namespace

RunRecord merge_transcripts(const std::vector<worker_protocol::Transcript> & pieces, PreparedRun run) {
    using worker_protocol::OutputCut;
    OutputCut cut = OutputCut::None;
    for (const auto & piece : pieces)
        if (piece.cut == OutputCut::Repetition ||
            (piece.cut == OutputCut::Truncated && cut == OutputCut::None))
            cut = piece.cut;
    // A single piece keeps its text exactly as reported, outer whitespace included.
    if (pieces.size() == 1)
        return {std::move(run), pieces.front().text, pieces.front().language, cut};
    std::optional<std::string> language = pieces.empty() ? std::nullopt : pieces.front().language;
    std::string text;
    for (const auto & piece : pieces) {
        // This comes before the empty-text check, so a silent piece also has a say in the
        // language. Once reset it stays unset, since later pieces are compared with the empty
        // value.
        if (piece.language != language)
            language.reset();
        const std::string_view part = trimmed(piece.text);
        if (part.empty())
            continue;
        // Both sides are known to be non-empty here, as edge_code_point requires. "one" and "two"
        // become "one two", while a Japanese character on either side suppresses the space.
        if (!text.empty() && !audio_toolkit::is_unspaced_script_char(edge_code_point(text, true)) &&
            !audio_toolkit::is_unspaced_script_char(edge_code_point(part, false)))
            text += ' ';
        text += part;
    }
    return {std::move(run), std::move(text), language, cut};
}

FinalLanguage final_language(const RunRecord & record) {
    if (record.run.language)
        return {record.run.language, record.run.source};
    if (meaningful(record.reported_language))
        return {record.reported_language, record.run.source};
    return {std::nullopt, record.run.source};
}

// The order of the checks sets the precedence: translation outranks everything, since the output
// is then English whatever was spoken.
OutputLanguageEvidence language_evidence(const RunRecord & record, std::string_view selected_language) {
    const PreparedRun & run = record.run;
    if (run.translates_to_english)
        return {Kind::translated_to_english, ""};
    if (!meaningful(run.run_language)) {
        // With no language given to the run, a model that lists just one language settles the
        // matter ahead of its own report.
        if (run.model_languages.size() == 1)
            return {Kind::model_constrained, run.model_languages.front()};
        if (meaningful(record.reported_language))
            return {Kind::model_detected, *record.reported_language};
        return {Kind::unknown, ""};
    }
    const std::string & language = *run.run_language;
    if (run.source == LanguageSource::detected)
        return {Kind::detected, language};
    // A language was passed to the run without being detected or picked by the user, for example
    // the first preferred one used as a fallback.
    if (selected_language == "auto")
        return {Kind::model_constrained, language};
    if (settings::normalize_language_code(selected_language) == settings::normalize_language_code(language))
        return {Kind::user_selected, language};
    return {Kind::model_constrained, language};
}

} // namespace sonvera::transcription
