/*
 * Turns text into token ids in two separate ways. Tokenizer::encode splits the text with a
 * pretokenizer and hands each piece to encode_piece, which merges neighbouring symbols through a
 * priority queue and then looks up their ids. encode_unigram normalises the whole text, marks word
 * starts and merges by smallest id within a chosen id range. The first fails on a symbol the
 * vocabulary lacks, while the second writes an unknown id for it. Both clear the output first.
 */
#include "core/log.h"
#include "text/tokenizer.h"
#include "text/unicode.h"

#include <queue>

namespace murmex {
namespace {

// The UTF-8 bytes of U+2581, which stands for a space in the pieces encode_unigram matches.
constexpr std::string_view word_mark = "\xE2\x96\x81";

// A slice of the piece being encoded, linked to its neighbours by index. Merging changes lengths
// and links but moves no entries, so indexes held by queued candidates stay valid.
struct Symbol {
    size_t start = 0;
    size_t length = 0; // 0 once merged into the left neighbour
    int32_t prev = -1;
    int32_t next = -1;
};

// A possible merge of two neighbours. text and length record how the pair looked when queued, so
// that encode_piece can tell whether it still holds.
struct MergeCandidate {
    int32_t left = -1;
    int32_t right = -1;
    std::string text;
    int32_t rank = 0;
    size_t length = 0;
};

// std::priority_queue puts the largest element on top, so "later" counts as larger here: the
// lowest rank comes out first and, among equal ranks, the leftmost pair.
struct LaterCandidate {
    bool operator()(const MergeCandidate & a, const MergeCandidate & b) const {
        return a.rank != b.rank ? a.rank > b.rank : a.left > b.left;
    }
};

bool is_continuation(char c) {
    return (static_cast<uint8_t>(c) & 0xC0) == 0x80;
}

// One character of the normalised unigram text: the value of a lead byte and its continuation bytes.
uint32_t lenient_value(std::string_view seq) {
    const auto lead = static_cast<uint8_t>(seq[0]);
    // The caller passes at least two bytes and they are not validated. E3 80 80 gives 3 << 12 =
    // 0x3000; lengths other than 2 and 3 use the four-byte mask.
    uint32_t value = seq.size() == 2 ? (lead & 0x1F) : seq.size() == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (size_t i = 1; i < seq.size(); ++i) {
        value = (value << 6) | (static_cast<uint8_t>(seq[i]) & 0x3F);
    }
    return value;
}

std::string normalise_unigram_text(const std::string & text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<uint8_t>(text[i]);
        if (b < 0x80) {
            out.push_back(b == 0x09 || b == 0x0A || b == 0x0D ? ' ' : text[i]);
            ++i;
            continue;
        }
        size_t end = i + 1;
        // The sequence ends where continuation bytes end, whatever length the lead byte announces.
        // Malformed input is therefore kept together, and a lone high byte is copied through
        // unchanged below.
        while (end < text.size() && is_continuation(text[end])) {
            ++end;
        }
        const std::string_view seq(text.data() + i, end - i);
        i = end;
        if (seq.size() == 1) {
            out.append(seq);
            continue;
        }
        static constexpr const char * ligatures[] = {"ff", "fi", "fl", "ffi", "ffl"};
        const uint32_t value = lenient_value(seq);
        if (value == 0x00A0 || value == 0x3000) {
            out.push_back(' ');
        } else if (value == 0x2026) {
            out += "...";
        } else if (value >= 0xFF01 && value <= 0xFF5E) {
            // Fullwidth forms lie at a fixed distance from ASCII: U+FF21 gives 0x21 - 0x01 + 0x21
            // = 0x41, the letter A.
            out.push_back(static_cast<char>(value - 0xFF01 + 0x21));
        } else if (value >= 0xFB00 && value <= 0xFB04) {
            // U+FB03 gives index 3, "ffi".
            out += ligatures[value - 0xFB00];
        } else {
            out.append(seq);
        }
    }
    return out;
}

std::string collapse_text_spaces(const std::string & text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Drops leading spaces and all but the first of a run, which leaves at most one space at
        // the end to trim. Only ' ' counts, so tabs and line breaks must have been normalised
        // before.
        if (c == ' ' && (out.empty() || out.back() == ' ')) {
            continue;
        }
        out.push_back(c);
    }
    while (!out.empty() && out.back() == ' ') {
        out.pop_back();
    }
    return out;
}

} // namespace

murmex_status Tokenizer::encode(const std::string & text, std::vector<int32_t> & out) const {
    out.clear();
    std::vector<std::string> split;
    if (kind == tokenizer_kind_raw) {
        // The vocabulary checks come before the test for empty text, so an unusable tokenizer is
        // reported even when there is nothing to encode.
        if (pieces.empty()) {
            return MURMEX_STATUS_GGUF_LOAD_ERROR;
        }
        if (text.empty()) {
            return MURMEX_STATUS_OK;
        }
        if (!pre.empty() && pre != "gpt2") {
            log(MURMEX_LOG_ERROR, "tokenizer.encode: pretokenizer \"%s\" not supported with raw-bytes vocab",
                pre.c_str());
            return MURMEX_STATUS_INVALID_ARGUMENT;
        }
        split = unicode::split_raw(text);
    } else {
        if (model != "gpt2") {
            return MURMEX_STATUS_NOT_IMPLEMENTED;
        }
        if (merge_ranks.empty()) {
            log(MURMEX_LOG_ERROR, "tokenizer.encode: \"gpt2\" tokenizer loaded without "
                                  "tokenizer.ggml.merges; encode unavailable");
            return MURMEX_STATUS_GGUF_LOAD_ERROR;
        }
        if (text.empty()) {
            return MURMEX_STATUS_OK;
        }
        if (pre == "gpt2") {
            split = unicode::split_gpt2(text);
        } else if (pre == "granite") {
            split = unicode::split_granite(text);
        } else if (pre == "tekken") {
            split = unicode::split_tekken(text);
        } else {
            if (!pre.empty() && pre != "qwen2") {
                log(MURMEX_LOG_WARN,
                    "tokenizer.encode: unknown tokenizer.ggml.pre \"%s\"; falling back to qwen2",
                    pre.c_str());
            }
            split = unicode::split_qwen2(text);
        }
    }
    for (const std::string & piece : split) {
        // The first failing piece ends the call, and out may then still hold the ids of the pieces
        // before it.
        if (const murmex_status status = encode_piece(piece, out); status != MURMEX_STATUS_OK) {
            return status;
        }
    }
    return MURMEX_STATUS_OK;
}

murmex_status Tokenizer::encode_piece(const std::string & piece, std::vector<int32_t> & out) const {
    const bool byte_level = kind != tokenizer_kind_raw;
    const auto char_length = [&](size_t at) {
        return std::min(unicode::utf8_sequence_length(static_cast<uint8_t>(piece[at])), piece.size() - at);
    };

    std::vector<Symbol> symbols;
    for (size_t at = 0; at < piece.size();) {
        // Raw vocabularies start from single bytes, the others from whole UTF-8 characters, cut
        // short if the piece ends inside one.
        const size_t len = byte_level ? char_length(at) : 1;
        const auto index = static_cast<int32_t>(symbols.size());
        symbols.push_back({at, len, index - 1, -1});
        if (index > 0) {
            symbols[index - 1].next = index;
        }
        at += len;
    }
    const auto text_of = [&](const Symbol & s) { return std::string_view(piece).substr(s.start, s.length); };

    std::vector<MergeCandidate> storage;
    storage.reserve(32);
    std::priority_queue<MergeCandidate, std::vector<MergeCandidate>, LaterCandidate> queue(
        LaterCandidate{}, std::move(storage));
    const auto try_pair = [&](int32_t left, int32_t right) {
        if (left < 0 || right < 0) {
            return;
        }
        const std::string_view l = text_of(symbols[left]);
        const std::string_view r = text_of(symbols[right]);
        std::string merged;
        merged.reserve(l.size() + r.size());
        merged.append(l).append(r);
        int32_t rank = -1;
        // The byte-level rank belongs to the pair, so where the text is split matters. For a raw
        // vocabulary the id of the joined text is the rank, so "a" + "bc" and "ab" + "c" rank
        // alike.
        if (byte_level) {
            const auto it = merge_ranks.find(merge_key(l, r));
            if (it == merge_ranks.end())
                return;
            rank = it->second;
        } else {
            const auto it = piece_ids.find(merged);
            if (it == piece_ids.end())
                return;
            rank = it->second;
        }
        // The length must be read before the move below, which leaves merged with unspecified
        // contents.
        const size_t length = merged.size();
        queue.push({left, right, std::move(merged), rank, length});
    };

    for (size_t i = 1; i < symbols.size(); ++i) {
        try_pair(static_cast<int32_t>(i - 1), static_cast<int32_t>(i));
    }
    while (!queue.empty()) {
        // A copy is needed because pop destroys the element that top refers to.
        const MergeCandidate best = queue.top();
        queue.pop();
        Symbol & left = symbols[best.left];
        Symbol & right = symbols[best.right];
        // In "abc" with (a, b) ranked ahead of (b, c), merging the first sets the length of b to
        // 0. The queued (b, c) then fails here, and the pair (ab, c) queued after the merge takes
        // its place.
        if (left.length == 0 || right.length == 0 || left.length + right.length != best.length ||
            piece.compare(left.start, left.length, best.text, 0, left.length) != 0 ||
            piece.compare(right.start, right.length, best.text, left.length, right.length) != 0) {
            continue; // stale: one side changed since the candidate was queued
        }
        // Neighbouring slices are adjacent in the piece, so adding the lengths makes the left
        // symbol cover both texts.
        left.length += right.length;
        right.length = 0;
        left.next = right.next;
        if (right.next >= 0) {
            symbols[right.next].prev = best.left;
        }
        // Only the pairs on either side of the merged symbol are new; the other queued candidates
        // stay as they were.
        try_pair(left.prev, best.left);
        try_pair(best.left, left.next);
    }

    // Index 0 is a safe start because a merge empties the right symbol, and the first symbol is
    // never on the right.
    for (int32_t i = symbols.empty() ? -1 : 0; i >= 0; i = symbols[i].next) {
        const Symbol & s = symbols[i];
        if (s.length == 0) {
            continue;
        }
        const std::string text(text_of(s));
        if (const auto it = piece_ids.find(text); it != piece_ids.end()) {
            out.push_back(it->second);
            continue;
        }
        // A merge rule can produce text that has no id of its own, which is then encoded character
        // by character. In a raw vocabulary merged text always has an id, so only a single missing
        // byte gets here, and it ends in the error below.
        for (size_t at = 0; at < text.size();) {
            const size_t len = byte_level
                                   ? std::min(unicode::utf8_sequence_length(static_cast<uint8_t>(text[at])),
                                              text.size() - at)
                                   : 1;
            const std::string part = text.substr(at, len);
            const auto it = piece_ids.find(part);
            if (it == piece_ids.end()) {
                if (byte_level) {
                    log(MURMEX_LOG_ERROR, "tokenizer.encode: byte-fallback piece not in vocab (\"%s\")",
                        part.c_str());
                } else {
                    log(MURMEX_LOG_ERROR, "tokenizer.encode: byte 0x%02X not in vocab",
                        static_cast<unsigned>(static_cast<uint8_t>(part[0])));
                }
                return MURMEX_STATUS_GGUF_LOAD_ERROR;
            }
            out.push_back(it->second);
            at += len;
        }
    }
    return MURMEX_STATUS_OK;
}

murmex_status Tokenizer::encode_unigram(const std::string & text, std::vector<int32_t> & out,
                                        int32_t first_id, int32_t end_id, bool collapse_spaces) const {
    out.clear();
    if (model != "unigram" && model != "bpe") {
        return MURMEX_STATUS_NOT_IMPLEMENTED;
    }
    const auto count = static_cast<int64_t>(pieces.size());
    const int64_t first = std::max<int64_t>(first_id, 0);
    // The range is [first, end). A negative or too large end_id means the end of the vocabulary,
    // and a negative first_id means its start.
    const int64_t end = end_id < 0 || end_id > count ? count : end_id;

    std::string normalised = normalise_unigram_text(text);
    if (collapse_spaces) {
        normalised = collapse_text_spaces(normalised);
    }
    if (normalised.empty()) {
        return MURMEX_STATUS_OK;
    }

    std::vector<std::string> symbols;
    // The text starts with a word mark even without a leading space: "hi yo" becomes mark, h, i,
    // mark, y, o.
    symbols.emplace_back(word_mark);
    for (size_t i = 0; i < normalised.size();) {
        size_t next = i + 1;
        while (next < normalised.size() && is_continuation(normalised[next])) {
            ++next;
        }
        if (normalised[i] == ' ') {
            symbols.emplace_back(word_mark);
        } else {
            symbols.emplace_back(normalised.substr(i, next - i));
        }
        i = next;
    }

    std::unordered_map<std::string, int32_t> range_ids;
    int32_t unknown_candidate = -1;
    for (int64_t i = first; i < end; ++i) {
        const int32_t type = static_cast<size_t>(i) < token_types.size() ? token_types[i] : 1;
        const std::string & piece = pieces[i];
        // The first unknown piece in the range supplies the unknown id, and the text "<unk>"
        // counts whatever its type. Such pieces stay out of range_ids, so input text cannot match
        // them.
        if (type == token_type_unknown || piece == "<unk>") {
            if (unknown_candidate < 0) {
                unknown_candidate = static_cast<int32_t>(i);
            }
            continue;
        }
        if (type == token_type_control || piece.empty()) {
            continue;
        }
        // emplace keeps the existing entry, so of two pieces with the same text the smaller id
        // wins.
        range_ids.emplace(piece, static_cast<int32_t>(i));
    }
    // Without an unknown piece in the range the tokenizer's own unknown_id is used, which may lie
    // outside the range.
    const int32_t unknown = unknown_candidate >= 0 ? unknown_candidate : unknown_id;
    if (unknown < 0) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }

    // The id order is the merge order: the pair whose text has the smallest id merges first.
    while (symbols.size() >= 2) {
        int32_t best_id = -1;
        size_t best_at = 0;
        for (size_t i = 0; i + 1 < symbols.size(); ++i) {
            const auto it = range_ids.find(symbols[i] + symbols[i + 1]);
            // The strict comparison keeps the leftmost of equal pairs. If "ab" has id 5 and "bc"
            // id 7, then "abc" becomes "ab", "c". Each round scans all pairs again, since a merge
            // creates new ones.
            if (it != range_ids.end() && (best_id < 0 || it->second < best_id)) {
                best_id = it->second;
                best_at = i;
            }
        }
        if (best_id < 0) {
            break;
        }
        symbols[best_at] += symbols[best_at + 1];
        symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(best_at) + 1);
    }

    for (const std::string & symbol : symbols) {
        const auto it = range_ids.find(symbol);
        if (it != range_ids.end()) {
            // Consecutive symbols without an id share one unknown id, so two unmatched characters
            // in a row add a single entry.
            out.push_back(it->second);
        } else if (out.empty() || out.back() != unknown) {
            out.push_back(unknown);
        }
    }
    return MURMEX_STATUS_OK;
}

} // namespace murmex
