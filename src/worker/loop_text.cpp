#include "worker/loop_text.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace sonvera::worker {
namespace {

constexpr std::size_t longest_phrase = 48;

struct Word {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string key;
};

bool is_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Bytes of the UTF-8 sequence that starts with `lead` (1 for a stray continuation byte).
std::size_t sequence_length(unsigned char lead) {
    if (lead >= 0xF0 && lead < 0xF8)
        return 4;
    if (lead >= 0xE0)
        return lead < 0xF0 ? 3 : 1;
    if (lead >= 0xC0)
        return 2;
    return 1;
}

std::uint32_t code_point(std::string_view text, std::size_t at, std::size_t length) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    switch (length) {
    case 2:
        return (byte(0) & 0x1Fu) << 6 | (byte(1) & 0x3Fu);
    case 3:
        return (byte(0) & 0x0Fu) << 12 | (byte(1) & 0x3Fu) << 6 | (byte(2) & 0x3Fu);
    case 4:
        return (byte(0) & 0x07u) << 18 | (byte(1) & 0x3Fu) << 12 | (byte(2) & 0x3Fu) << 6 | (byte(3) & 0x3Fu);
    default:
        return byte(0);
    }
}

// Scripts written without spaces: each character counts as a word of its own.
bool stands_alone(std::uint32_t cp) {
    return (cp >= 0x2E80 && cp <= 0x9FFF) || (cp >= 0xAC00 && cp <= 0xD7AF) ||
           (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x20000 && cp <= 0x3FFFF);
}

bool is_punctuation(std::uint32_t cp) {
    return (cp < 0x80 && !(cp >= '0' && cp <= '9') && !(cp >= 'a' && cp <= 'z') &&
            !(cp >= 'A' && cp <= 'Z')) ||
           (cp >= 0x2000 && cp <= 0x206F) || (cp >= 0x3000 && cp <= 0x303F) ||
           (cp >= 0xFF00 && cp <= 0xFF0F) || (cp >= 0xFF1A && cp <= 0xFF20);
}

std::vector<Word> words_of(std::string_view text) {
    std::vector<Word> words;
    Word current;
    bool started = false;
    // A run of letters and punctuation between spaces; punctuation alone makes no word.
    const auto close = [&] {
        if (started && !current.key.empty())
            words.push_back(std::move(current));
        current = Word{};
        started = false;
    };
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        const std::size_t length = std::min(sequence_length(lead), text.size() - at);
        const std::uint32_t cp = code_point(text, at, length);
        if (is_space(lead)) {
            close();
        } else if (stands_alone(cp)) {
            close();
            words.push_back(Word{at, at + length, std::string(text.substr(at, length))});
        } else {
            if (!started)
                current.begin = at;
            started = true;
            current.end = at + length;
            if (!is_punctuation(cp) && length == 1)
                current.key += static_cast<char>(lead >= 'A' && lead <= 'Z' ? lead - 'A' + 'a' : lead);
            else if (!is_punctuation(cp))
                current.key += text.substr(at, length);
        }
        at += length;
    }
    close();
    return words;
}

// Word edit distance between the phrase and `count` words starting at `at`.
std::size_t distance(const std::vector<Word> & words, std::size_t phrase, std::size_t length, std::size_t at,
                     std::size_t count) {
    std::vector<std::size_t> row(count + 1);
    for (std::size_t j = 0; j <= count; ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= length; ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= count; ++j) {
            const std::size_t above = row[j];
            const bool same = words[phrase + i - 1].key == words[at + j - 1].key;
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[count];
}

// Word edit distance between the words from `at` on and the best-fitting stretch of the phrase repeated
// from its start (the copies run on as far as those words need).
std::size_t distance_to_repeats(const std::vector<Word> & words, std::size_t phrase, std::size_t length,
                                std::size_t at) {
    const std::size_t count = words.size() - at;
    const std::size_t span = count + count / 2 + length;
    // row[j]: distance between the words so far and the first j words of the repeats.
    std::vector<std::size_t> row(span + 1);
    for (std::size_t j = 0; j <= span; ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= count; ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= span; ++j) {
            const std::size_t above = row[j];
            const bool same = words[at + i - 1].key == words[phrase + (j - 1) % length].key;
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return *std::min_element(row.begin(), row.end());
}

// Whether everything from `start` on repeats the `length` words before it: the first copy closely, all
// of them with at most a word in four changed, missing or extra. The words that differ, when it does.
std::optional<std::size_t> loop_distance(const std::vector<Word> & words, std::size_t start,
                                         std::size_t length) {
    const std::size_t phrase = start - length;
    const std::size_t left = words.size() - start;
    if (left < length)
        return std::nullopt;
    const std::size_t first_slack = length < 4 ? 0 : length / 3;
    bool first_close = false;
    for (std::size_t count = length > first_slack ? length - first_slack : 1;
         count <= std::min(left, length + first_slack) && !first_close; ++count)
        first_close = distance(words, phrase, length, start, count) <= first_slack;
    if (!first_close)
        return std::nullopt;
    const std::size_t d = distance_to_repeats(words, phrase, length, start);
    return d <= left / 4 ? std::optional<std::size_t>(d) : std::nullopt;
}

struct Loop {
    std::size_t start = 0;
    std::size_t length = 0;
    double changed = 0.0; // share of the looping words that differ from the copies
};

// The best-fitting phrase length for a loop from `start`, if any.
std::optional<Loop> loop_at(const std::vector<Word> & words, std::size_t start) {
    std::optional<Loop> best;
    for (std::size_t length = 1; length <= std::min(start, longest_phrase); ++length) {
        if (const auto d = loop_distance(words, start, length)) {
            const double changed = static_cast<double>(*d) / static_cast<double>(words.size() - start);
            if (!best || changed < best->changed)
                best = Loop{start, length, changed};
        }
    }
    return best;
}

// The earliest loop; a start up to one phrase later wins when its copies fit better (a phrase whose
// copies each carry an extra word otherwise passes for a shorter phrase that starts a word early).
std::optional<Loop> find_loop(const std::vector<Word> & words) {
    for (std::size_t start = 1; start < words.size(); ++start) {
        auto first = loop_at(words, start);
        if (!first)
            continue;
        Loop best = *first;
        for (std::size_t later = start + 1; later < words.size() && later < start + first->length; ++later) {
            if (const auto other = loop_at(words, later); other && other->changed < best.changed)
                best = *other;
            if (best.changed == 0.0)
                break;
        }
        return best;
    }
    return std::nullopt;
}

std::string_view without_trailing_separators(std::string_view text) {
    while (!text.empty() && (is_space(static_cast<unsigned char>(text.back())) || text.back() == ',' ||
                             text.back() == ';' || text.back() == ':' || text.back() == '-'))
        text.remove_suffix(1);
    return text;
}

} // namespace

std::size_t word_count(std::string_view text) {
    return words_of(text).size();
}

std::string first_words(std::string_view text, std::size_t count) {
    const std::vector<Word> words = words_of(text);
    if (count >= words.size())
        return std::string(text);
    return count == 0 ? std::string()
                      : std::string(without_trailing_separators(text.substr(0, words[count - 1].end)));
}

LoopCut cut_loop(std::string_view text) {
    const std::vector<Word> words = words_of(text);
    if (const auto loop = find_loop(words))
        return LoopCut{std::string(without_trailing_separators(text.substr(0, words[loop->start - 1].end))),
                       loop->start, words.size() - loop->start};
    return LoopCut{std::string(text), words.size(), 0};
}

} // namespace sonvera::worker
