/*
 * Strips filler words such as "uh" from a text and shortens stuttered repetitions. Filler words,
 * built in by language or supplied by the caller, are compiled into case-insensitive patterns, and
 * remove_filler_words then runs one pass per pattern, each on the result of the one before. When a
 * removed filler began a sentence with a capital, the capital moves on to the next word.
 * collapse_repeated_words is a separate step that works on words split at white space.
 */
#include "audio_toolkit/text/filler_words.h"

#include "audio_toolkit/text/unicode.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>

namespace sonvera::audio_toolkit {
namespace {

constexpr std::array<std::string_view, 13> common_fillers = {"uh",  "uhm", "umm", "uhh", "uhhh", "ehh", "ehm",
                                                             "ahm", "hmm", "hm",  "mmm", "хм",   "ммм"};
// These stay out of the common list because some are real words elsewhere: "um" is an everyday
// word in German and Portuguese.
constexpr std::array<std::string_view, 3> english_fillers = {"um", "ah", "eh"};
constexpr std::array<std::string_view, 2> german_fillers = {"äh", "ähm"};
constexpr std::array<std::string_view, 1> french_fillers = {"euh"};

std::string_view primary_subtag(std::string_view code) {
    // "en-US" and "en_US" both give "en". Without a separator find_first_of returns npos and the
    // whole code is kept. Case is not changed, so "EN" matches none of the built-in languages.
    return code.substr(0, code.find_first_of("-_"));
}

std::shared_ptr<const re2::RE2> compile_word(std::string_view word) {
    if (word.empty())
        return nullptr;
    RE2::Options options;
    options.set_case_sensitive(false);
    options.set_log_errors(false);
    // QuoteMeta makes the word match literally, so a dot or plus sign in a custom filler has no
    // regex meaning. An RE2 object cannot be copied, so the shared pointer is what lets a
    // FillerPattern be copied.
    auto pattern = std::make_shared<const re2::RE2>(RE2::QuoteMeta(word), options);
    if (!pattern->ok())
        return nullptr;
    return pattern;
}

// The code point before `offset` and at `offset`, for a Unicode-aware word boundary test.
bool is_word_boundary(std::string_view text, std::size_t offset) {
    // A UTF-8 character takes at most four bytes, so four on each side are enough. The window may
    // cut through a farther character, which is why only the point touching the offset is read.
    // RE2's own \b knows only ASCII word characters and would misjudge "äh" or "хм".
    auto before = decode_utf8(text.substr(offset >= 4 ? offset - 4 : 0, offset >= 4 ? 4 : offset));
    const bool word_before = !before.empty() && is_word_char(before.back().value);
    auto after = decode_utf8(text.substr(offset, 4));
    const bool word_after = !after.empty() && is_word_char(after.front().value);
    return word_before != word_after;
}

bool ends_sentence(std::string_view out) {
    const auto points = decode_utf8(out);
    auto last =
        std::find_if(points.rbegin(), points.rend(), [](CodePoint p) { return !is_white_space(p.value); });
    // Nothing but white space so far means the start of the text, which counts as the start of a
    // sentence.
    if (last == points.rend())
        return true;
    return last->value == '.' || last->value == '!' || last->value == '?' || last->value == U'\u2026';
}

std::string remove_one_filler(std::string_view text, const re2::RE2 & word) {
    std::string out;
    bool capital_pending = false;
    std::size_t copied = 0;
    std::size_t search = 0;
    re2::StringPiece match;
    while (search <= text.size() && word.Match(text, search, text.size(), RE2::UNANCHORED, &match, 1)) {
        const std::size_t start = std::size_t(match.data() - text.data());
        std::size_t end = start + match.size();
        // "hm" is also found inside "hmm", but its end there lies between two word characters, so
        // that hit is passed over.
        if (!is_word_boundary(text, start) || !is_word_boundary(text, end)) {
            // Try again one character further on.
            const auto next = decode_utf8(text.substr(start, 4));
            search = start + (next.empty() ? 1 : next.front().length);
            continue;
        }
        // One comma or full stop directly after the filler goes with it. Spaces stay, so "so uh,
        // yes" becomes "so  yes" with two spaces.
        if (end < text.size() && (text[end] == ',' || text[end] == '.'))
            ++end;
        append_with_pending_capital(out, text.substr(copied, start - copied), capital_pending);
        const auto first = decode_utf8(text.substr(start, 4));
        // This must follow the append above, since ends_sentence looks at the text up to the
        // filler. With "Uh, the plan" the output is still empty, so the rest becomes " The plan".
        if (!first.empty() && is_uppercase(first.front().value) && ends_sentence(out))
            capital_pending = true;
        copied = end;
        search = end;
    }
    append_with_pending_capital(out, text.substr(copied), capital_pending);
    return out;
}

} // namespace

// The returned views refer to string literals and remain valid for the whole run of the program.
std::vector<std::string_view> builtin_filler_words(std::optional<std::string_view> language) {
    std::vector<std::string_view> words(common_fillers.begin(), common_fillers.end());
    if (!language)
        return words;
    const std::string_view primary = primary_subtag(*language);
    if (primary == "en")
        words.insert(words.end(), english_fillers.begin(), english_fillers.end());
    if (primary == "de")
        words.insert(words.end(), german_fillers.begin(), german_fillers.end());
    if (primary == "fr")
        words.insert(words.end(), french_fillers.begin(), french_fillers.end());
    return words;
}

void push_filler_pattern(std::vector<FillerPattern> & patterns, std::string_view word) {
    if (auto pattern = compile_word(word))
        patterns.push_back({std::move(pattern)});
}

std::vector<FillerPattern> compile_custom_filler_patterns(std::span<const std::string> words) {
    std::vector<FillerPattern> patterns;
    // An empty word would match at every word boundary; it is no filler.
    for (const std::string & word : words)
        push_filler_pattern(patterns, word);
    return patterns;
}

void append_with_pending_capital(std::string & out, std::string_view piece, bool & capital_pending) {
    if (!capital_pending) {
        out += piece;
        return;
    }
    // The first letter or digit uses up the capital, so in " 3 apples" the digit takes it and
    // "apples" stays lowercase. A piece with neither is copied as it is and leaves the flag set
    // for the next piece.
    for (const CodePoint & point : decode_utf8(piece)) {
        if (!is_letter_or_digit(point.value))
            continue;
        out += piece.substr(0, point.offset);
        out += upper_of(point.value);
        out += piece.substr(point.offset + point.length);
        capital_pending = false;
        return;
    }
    out += piece;
}

std::string remove_filler_words(std::string_view text, std::span<const FillerPattern> patterns) {
    std::string current(text);
    // A capital can travel through several passes: in "Uh, um, so" the pass for "uh" leaves " Um,
    // so", and the later pass for "um" then leaves "  So".
    for (const FillerPattern & pattern : patterns)
        current = remove_one_filler(current, *pattern.word);
    return current;
}

std::string collapse_repeated_words(std::string_view text) {
    const auto words = split_white_space(text);
    // Empty or blank text comes back unchanged; any other text comes back with single spaces
    // between its words.
    if (words.empty())
        return std::string(text);
    std::string out;
    auto keep = [&](std::string_view word) {
        if (!out.empty())
            out += ' ';
        out += word;
    };
    std::size_t i = 0;
    while (i < words.size()) {
        const auto points = decode_utf8(words[i]);
        const bool all_letters =
            std::all_of(points.begin(), points.end(), [](CodePoint p) { return is_letter(p.value); });
        // A word with punctuation or digits is kept and also ends a run, so "no no no, no" stays
        // as it is.
        if (!all_letters) {
            keep(words[i++]);
            continue;
        }
        const std::string lower = to_lower(words[i]);
        std::size_t run = 1;
        while (i + run < words.size() && to_lower(words[i + run]) == lower)
            ++run;
        if (run >= 3) {
            keep(words[i]);
            i += run;
        } else {
            keep(words[i++]);
        }
    }
    return out;
}

} // namespace sonvera::audio_toolkit
