/*
 * Cuts text into adjacent pieces under the GPT-2, Qwen2, Granite and Tekken rules. A split decodes
 * the text to code points, collects the end index of each piece and turns the ranges between ends
 * into strings. Three of the rule sets supply a function that finds one end from a given start,
 * and split_with drives it; the GPT-2 rules run their own loop, because one whitespace run can
 * yield several ends. Within a rule set the first test that matches wins, so reordering the tests
 * changes the split.
 */
#include "text/unicode.h"

namespace murmex::unicode {
namespace {

constexpr uint32_t apostrophe = 0x27;
constexpr uint32_t space = 0x20;
constexpr uint32_t cr = 0x0D;
constexpr uint32_t lf = 0x0A;
constexpr uint32_t slash = 0x2F;

using Codepoints = std::vector<uint32_t>;

bool is_letter(uint32_t c) {
    return (codepoint_flags(c) & flag_letter) != 0;
}
bool is_number(uint32_t c) {
    return (codepoint_flags(c) & flag_number) != 0;
}
bool is_whitespace(uint32_t c) {
    return (codepoint_flags(c) & flag_whitespace) != 0;
}
bool is_other_flags(uint16_t f) {
    return (f & (flag_whitespace | flag_letter | flag_number)) == 0;
}
bool is_other(uint32_t c) {
    return is_other_flags(codepoint_flags(c));
}
bool is_line_break(uint32_t c) {
    return c == cr || c == lf;
}

// Returns `from` unchanged when nothing matches or when it is already at the end, so callers may
// pass p + 1 without a bounds check.
template <class Pred> size_t run_end(const Codepoints & c, size_t from, Pred pred) {
    while (from < c.size() && pred(c[from])) {
        ++from;
    }
    return from;
}

uint32_t ascii_lower(uint32_t c) {
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

bool is_contraction_pair(uint32_t a, uint32_t b) {
    return (a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l');
}

// 's 't 'm 'd 're 've 'll; `fold` lowercases ASCII first.
size_t contraction_end(const Codepoints & c, size_t p, bool fold) {
    const size_t n = c.size();
    // 0 can mean "no match" because a real end is at least p + 2. c[p] is read unchecked, so p
    // must be below c.size().
    if (c[p] != apostrophe || p + 1 >= n) {
        return 0;
    }
    const uint32_t a = fold ? ascii_lower(c[p + 1]) : c[p + 1];
    if (a == 's' || a == 't' || a == 'm' || a == 'd') {
        return p + 2;
    }
    if (p + 2 < n) {
        const uint32_t b = fold ? ascii_lower(c[p + 2]) : c[p + 2];
        if (is_contraction_pair(a, b)) {
            return p + 3;
        }
    }
    return 0;
}

// A whitespace run: up to the last line break in it; else all but its last code point when a word
// follows; else all of it. 0 when c[p] is not whitespace.
size_t whitespace_end(const Codepoints & c, size_t p) {
    const size_t end = run_end(c, p, is_whitespace);
    const size_t k = end - p;
    if (k == 0) {
        return 0;
    }
    // Scanning backwards makes the last break win: in "  \n  x" the run ends at 5, the break sits
    // at index 2 and the piece ends at 3.
    for (size_t x = end; x > p; --x) {
        if (is_line_break(c[x - 1])) {
            return x;
        }
    }
    // Holding back one code point lets a space join the next word: "   hi" ends at 2 and leaves "
    // hi". A single one is not held back, as that would give an empty piece.
    if (k >= 2 && end < c.size()) {
        return end - 1;
    }
    return end;
}

enum class Rules { qwen2, granite };

size_t qwen2_like_end(const Codepoints & c, size_t p, Rules rules) {
    const size_t n = c.size();
    if (const size_t e = contraction_end(c, p, true)) {
        return e;
    }
    // One leading code point that is neither a line break nor a number may join the word, so " hi"
    // and "(hi" are single pieces. The run starts at p + 1 in both cases, since c[p] is either
    // that prefix or the first letter.
    if (!is_line_break(c[p]) && !is_number(c[p]) && (is_letter(c[p]) || (p + 1 < n && is_letter(c[p + 1])))) {
        return run_end(c, p + 1, is_letter);
    }
    if (is_number(c[p])) {
        if (rules == Rules::qwen2) {
            return p + 1;
        }
        // Granite groups up to three numbers from the left: "12345" gives "123" and "45".
        return std::min(run_end(c, p, is_number), p + 3);
    }
    // A space is judged by what follows it, so " !?" stays together, while a space before a number
    // or more whitespace falls through to whitespace_end.
    const bool lead_space = c[p] == space;
    const uint16_t f = lead_space && p + 1 < n ? codepoint_flags(c[p + 1]) : codepoint_flags(c[p]);
    if (is_other_flags(f) || (lead_space && p + 1 == n)) {
        size_t x = run_end(c, lead_space ? p + 1 : p, is_other);
        if (rules == Rules::qwen2) {
            // Under qwen2 "!\n\n" is one piece; granite ends it after the "!" and leaves the
            // breaks to whitespace_end.
            x = run_end(c, x, is_line_break);
        }
        return x;
    }
    if (const size_t e = whitespace_end(c, p)) {
        return e;
    }
    return p + 1;
}

bool is_mark_or_letter(uint32_t c) {
    return (codepoint_flags(c) & (flag_mark | flag_letter)) != 0;
}
// Excludes only ASCII a to z, so é passes both this test and lower_capable. That overlap is why
// match_lower_tail has to backtrack.
bool upper_capable(uint32_t c) {
    return is_mark_or_letter(c) && !(c >= 'a' && c <= 'z');
}
bool lower_capable(uint32_t c) {
    return is_mark_or_letter(c) && !(c >= 'A' && c <= 'Z');
}

bool can_prefix(const Codepoints & c, size_t p) {
    return p < c.size() && !is_line_break(c[p]) && !is_letter(c[p]) && !is_number(c[p]);
}

// Tries each word pattern with a prefix code point before trying it without, and the lower-case
// pattern before the upper-case one. "HelloWorld" gives "Hello" and "World"; "ABC" has no
// lower-case tail and is taken by match_upper_head.
size_t tekken_end(const Codepoints & c, size_t p) {
    const size_t n = c.size();
    const bool prefix = can_prefix(c, p);
    if (prefix) {
        if (const auto e = match_lower_tail(c, p + 1))
            return *e;
    }
    if (const auto e = match_lower_tail(c, p))
        return *e;
    if (prefix) {
        if (const auto e = match_upper_head(c, p + 1))
            return *e;
    }
    if (const auto e = match_upper_head(c, p))
        return *e;
    if (is_number(c[p])) {
        return p + 1;
    }
    const size_t start = c[p] == space && p + 1 < n && is_other(c[p + 1]) ? p + 1 : p;
    if (start < n && is_other(c[start])) {
        const size_t x = run_end(c, start, is_other);
        // Slashes matter here after a line break: "!\n/" is one piece.
        return run_end(c, x, [](uint32_t v) { return is_line_break(v) || v == slash; });
    }
    if (const size_t e = whitespace_end(c, p)) {
        return e;
    }
    return p + 1;
}

std::string piece_text(const Codepoints & c, size_t from, size_t to, bool byte_level) {
    std::string raw;
    for (size_t i = from; i < to; ++i) {
        raw += append_utf8(c[i]);
    }
    if (!byte_level) {
        return raw;
    }
    std::string out;
    out.reserve(raw.size() * 2);
    for (const char b : raw) {
        out += byte_to_char(static_cast<uint8_t>(b));
    }
    return out;
}

// Each piece starts where the previous one ended, so `ends` must ascend and finish at c.size(), or
// the tail of the text is lost.
std::vector<std::string> pieces_from_ends(const Codepoints & c, const std::vector<size_t> & ends,
                                          bool byte_level) {
    std::vector<std::string> pieces;
    pieces.reserve(ends.size());
    size_t from = 0;
    for (const size_t to : ends) {
        pieces.push_back(piece_text(c, from, to, byte_level));
        from = to;
    }
    return pieces;
}

// end_at must return an index above p, otherwise the loop never advances.
template <class EndAt> std::vector<std::string> split_with(std::string_view text, EndAt end_at) {
    const Codepoints c = to_codepoints(text);
    std::vector<size_t> ends;
    for (size_t p = 0; p < c.size();) {
        const size_t e = end_at(c, p);
        ends.push_back(e);
        p = e;
    }
    return pieces_from_ends(c, ends, true);
}

} // namespace

std::vector<size_t> split_gpt2_ends(const Codepoints & c) {
    const size_t n = c.size();
    std::vector<size_t> ends;
    size_t p = 0;
    while (p < n) {
        size_t e = contraction_end(c, p, false);
        if (e == 0) {
            const size_t q = c[p] == space ? p + 1 : p;
            if (q < n) {
                if (is_letter(c[q])) {
                    e = run_end(c, q, is_letter);
                } else if (is_number(c[q])) {
                    e = run_end(c, q, is_number);
                } else if (is_other(c[q])) {
                    e = run_end(c, q, is_other);
                }
            }
        }
        if (e == 0 && is_whitespace(c[p])) {
            const size_t run = run_end(c, p, is_whitespace);
            const size_t k = run - p;
            // Whitespace that reaches the end of the text stays one piece, however long it is.
            if (run == n) {
                e = n;
            } else if (k == 1) {
                e = p + 1;
            } else {
                // Each but the last whitespace code point is a piece of its own; the last one leads the
                // word after it.
                for (size_t i = 1; i < k; ++i) {
                    ends.push_back(p + i);
                }
                // Resumes on the last whitespace code point, so "a   b" gets the ends 1, 2, 3 and
                // 5, with " b" as its last piece.
                p += k - 1;
                continue;
            }
        }
        if (e == 0) {
            e = p + 1;
        }
        ends.push_back(e);
        p = e;
    }
    return ends;
}

std::optional<size_t> match_lower_tail(const Codepoints & c, size_t s) {
    const size_t n = c.size();
    size_t x = run_end(c, std::min(s, n), upper_capable);
    if (x < n && lower_capable(c[x])) {
        return run_end(c, x, lower_capable);
    }
    // The greedy run may have swallowed letters that fit both classes, so it is given back from
    // the right until one can serve as the tail: "ÉA" ends at 1, "HELLO" gives no match.
    for (size_t y = x; y > s; --y) {
        if (lower_capable(c[y - 1])) {
            return y;
        }
    }
    return std::nullopt;
}

std::optional<size_t> match_upper_head(const Codepoints & c, size_t s) {
    if (s >= c.size() || !upper_capable(c[s])) {
        return std::nullopt;
    }
    return run_end(c, run_end(c, s, upper_capable), lower_capable);
}

std::vector<std::string> split_gpt2(std::string_view text) {
    const Codepoints c = to_codepoints(text);
    return pieces_from_ends(c, split_gpt2_ends(c), true);
}

// Same boundaries as split_gpt2, but the pieces keep their plain UTF-8 bytes.
std::vector<std::string> split_raw(std::string_view text) {
    const Codepoints c = to_codepoints(text);
    return pieces_from_ends(c, split_gpt2_ends(c), false);
}

std::vector<std::string> split_qwen2(std::string_view text) {
    return split_with(text,
                      [](const Codepoints & c, size_t p) { return qwen2_like_end(c, p, Rules::qwen2); });
}

std::vector<std::string> split_granite(std::string_view text) {
    return split_with(text,
                      [](const Codepoints & c, size_t p) { return qwen2_like_end(c, p, Rules::granite); });
}

std::vector<std::string> split_tekken(std::string_view text) {
    return split_with(text, tekken_end);
}

} // namespace murmex::unicode
