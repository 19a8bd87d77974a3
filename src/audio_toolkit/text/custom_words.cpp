/*
 * Replaces words in a text that look or sound like an entry in a custom list. Entries become
 * lowercase ASCII keys; the text is split at white space and, at each position, phrases of three,
 * two and one words are joined into keys of the same kind and scored against the entries. The
 * score is edit distance over length, reduced when the Soundex codes agree, and lower is better.
 * The best score below the threshold wins, and the replacement takes its casing from the phrase's
 * first word and its punctuation from the phrase's two ends.
 */
#include "audio_toolkit/text/custom_words.h"

#include "audio_toolkit/text/unicode.h"

#include <algorithm>
#include <limits>
#include <optional>

namespace sonvera::audio_toolkit {
namespace {

constexpr std::size_t max_phrase_words = 3;
// Limits the work of the edit distance, which grows with the product of both lengths. It is
// applied to keys built from the text, not to the custom words.
constexpr std::size_t max_key_length = 50;
constexpr double soundex_factor = 0.3;

// The pointer refers to an element of the caller's custom_words, so a Candidate is valid only as
// long as that list. A word with two keys yields two candidates with the same pointer.
struct Candidate {
    std::string key;
    const std::string * word;
};

bool is_ascii_letters(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// American Soundex digits for a-z; '*' marks h and w, which are dropped without separating codes.
constexpr std::string_view soundex_digits = "0123012*02245501262301*202";

// Expects a lowercase letter. The character '0' stands for vowels and anything outside a to z,
// while the numeric zero is a separate answer for h and w, so that the caller can skip them.
char soundex_code(char c) {
    if (c < 'a' || c > 'z')
        return '0';
    const char digit = soundex_digits[std::size_t(c - 'a')];
    return digit == '*' ? 0 : digit;
}

std::optional<double> candidate_score(const std::string & phrase_key, const std::string & candidate_key) {
    const std::size_t la = phrase_key.size();
    const std::size_t lb = candidate_key.size();
    const std::size_t longer = std::max(la, lb);
    // Keys may differ in length by a quarter of the longer one, but by at least 2. Lengths 5 and 8
    // differ by 3 with 2 allowed and are rejected before the costly distance; 9 and 12 differ by 3
    // with 3 allowed and go on.
    const double allowed = std::max(double(longer) / 4.0, 2.0);
    if (double(la > lb ? la - lb : lb - la) > allowed)
        return std::nullopt;
    // "blueberri" against "blueberry" is one edit in nine, about 0.11; both have the code b416, so
    // the score drops to about 0.03. The keys must not both be empty, which the callers ensure, or
    // this would divide zero by zero.
    double score = double(levenshtein_distance(phrase_key, candidate_key)) / double(longer);
    // Soundex gives digits no code of their own, so "abc1" and "abc2" would sound alike. Keys with
    // digits are therefore judged by edit distance alone.
    if (is_ascii_letters(phrase_key) && is_ascii_letters(candidate_key) &&
        american_soundex(phrase_key) == american_soundex(candidate_key))
        score *= soundex_factor;
    return score;
}

std::string cased_like(std::string_view model, const std::string & word) {
    const auto points = decode_utf8(model);
    if (points.empty())
        return word;
    const bool all_upper =
        std::all_of(points.begin(), points.end(), [](CodePoint p) { return is_uppercase(p.value); });
    // A model all in capitals puts the whole word in capitals, and a capital at the start raises
    // only the first character. In the other cases the custom word keeps its own spelling, inner
    // capitals included.
    if (all_upper)
        return to_upper(word);
    if (!is_uppercase(points.front().value))
        return word;
    const auto word_points = decode_utf8(word);
    if (word_points.empty())
        return word;
    // Only the first character of the uppercase mapping replaces the first character.
    const std::string upper = upper_of(word_points.front().value);
    const auto upper_points = decode_utf8(upper);
    std::string out;
    if (!upper_points.empty())
        out = upper.substr(0, upper_points.front().length);
    out += word.substr(word_points.front().length);
    return out;
}

} // namespace

std::string normalize_for_matching(std::string_view text) {
    std::string kept;
    for (const CodePoint & point : decode_utf8(text))
        if (is_letter_or_digit(point.value))
            kept.append(text.substr(point.offset, point.length));
    return to_lower(kept);
}

TokenAffixes split_token_affixes(std::string_view word) {
    const auto points = decode_utf8(word);
    auto first =
        std::find_if(points.begin(), points.end(), [](CodePoint p) { return is_letter_or_digit(p.value); });
    // Without a letter or digit the whole word is both leading and trailing. Past this point the
    // reverse search below is sure to find something.
    if (first == points.end())
        return {word, word};
    auto last =
        std::find_if(points.rbegin(), points.rend(), [](CodePoint p) { return is_letter_or_digit(p.value); });
    const std::size_t trailing_start = last->offset + last->length;
    return {word.substr(0, first->offset), word.substr(trailing_start)};
}

std::vector<std::string> custom_word_keys(std::string_view word) {
    std::vector<std::string> keys;
    std::string first = normalize_for_matching(word);
    const bool first_usable = !first.empty() && is_ascii_alphanumeric(first);
    if (first_usable)
        keys.push_back(first);
    // Speech often yields "and" where the custom word has "&". The added spaces vanish again in
    // normalisation, and a bare "&", which has no first key, still gets the key "and".
    if (word.find('&') != std::string_view::npos) {
        std::string spelled;
        for (char c : word) {
            if (c == '&')
                spelled += " and ";
            else
                spelled += c;
        }
        std::string second = normalize_for_matching(spelled);
        if (!second.empty() && is_ascii_alphanumeric(second) && second != first)
            keys.push_back(std::move(second));
    }
    return keys;
}

std::string american_soundex(std::string_view ascii_letters) {
    if (ascii_letters.empty())
        return {};
    auto lower = [](char c) { return char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
    std::string code(1, lower(ascii_letters[0]));
    // The first letter's code counts as already written, so "pfister" skips the f, which shares
    // code 1 with p, and gives p236.
    char previous = soundex_code(lower(ascii_letters[0]));
    for (std::size_t i = 1; i < ascii_letters.size() && code.size() < 4; ++i) {
        const char current = soundex_code(lower(ascii_letters[i]));
        if (current == 0)
            continue; // h and w do not separate equal codes
        if (current != previous && current != '0')
            code += current;
        // A vowel stores '0' here and so separates equal codes: in "tymczak" the z after c is
        // dropped, but the k after a counts again, giving t522.
        previous = current;
    }
    code.resize(4, '0');
    return code;
}

std::size_t levenshtein_distance(std::string_view a, std::string_view b) {
    // One row of the distance table is enough: before an update row[j] holds the value for the
    // previous prefix of a, and diagonal keeps the one to its left, which has already been
    // overwritten. Distances count bytes, which equal characters for the ASCII keys used here.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::string correct_custom_words(std::string_view text, std::span<const std::string> custom_words,
                                 double threshold) {
    std::vector<Candidate> candidates;
    for (const std::string & word : custom_words)
        for (std::string & key : custom_word_keys(word))
            candidates.push_back({std::move(key), &word});

    const auto words = split_white_space(text);
    std::vector<std::string> out;
    out.reserve(words.size());
    std::size_t i = 0;
    while (i < words.size()) {
        double best_score = std::numeric_limits<double>::max();
        const std::string * best_word = nullptr;
        std::size_t best_length = 0;
        // Longer phrases come first and a shorter one must score strictly better, so a tie goes to
        // the longer phrase.
        for (std::size_t n = max_phrase_words; n >= 1; --n) {
            if (i + n > words.size())
                continue;
            // Only the words before the last are checked. In "blue berry, please" the comma rules
            // out the three-word phrase, but "blue berry," may still match "Blueberry" and keeps
            // its comma.
            bool crosses_punctuation = false;
            for (std::size_t k = i; k + 1 < i + n; ++k)
                if (!split_token_affixes(words[k]).trailing.empty())
                    crosses_punctuation = true;
            if (crosses_punctuation)
                continue;
            std::string key;
            for (std::size_t k = i; k < i + n; ++k)
                key += normalize_for_matching(words[k]);
            if (key.empty() || !is_ascii_alphanumeric(key) || key.size() > max_key_length)
                continue;

            double n_best_score = std::numeric_limits<double>::max();
            const std::string * n_best_word = nullptr;
            for (const Candidate & candidate : candidates) {
                const auto score = candidate_score(key, candidate.key);
                // Both comparisons are strict: a score equal to the threshold is no match, and
                // among equal scores the custom word listed first wins.
                if (score && *score < threshold && *score < n_best_score) {
                    n_best_score = *score;
                    n_best_word = candidate.word;
                }
            }
            if (n_best_word && n_best_score < best_score) {
                best_score = n_best_score;
                best_word = n_best_word;
                best_length = n;
            }
        }
        if (!best_word) {
            out.emplace_back(words[i]);
            ++i;
            continue;
        }
        std::string replacement(split_token_affixes(words[i]).leading);
        replacement += cased_like(words[i], *best_word);
        replacement += split_token_affixes(words[i + best_length - 1]).trailing;
        out.push_back(std::move(replacement));
        i += best_length;
    }
    // Words are joined by single spaces, so runs of white space, line breaks and white space at
    // the ends of the text are not preserved.
    std::string joined;
    for (std::size_t k = 0; k < out.size(); ++k) {
        if (k)
            joined += ' ';
        joined += out[k];
    }
    return joined;
}

} // namespace sonvera::audio_toolkit
