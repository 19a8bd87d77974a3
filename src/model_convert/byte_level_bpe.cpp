/*
 * Turns prompt text into token ids with byte-level BPE. encode() scans for added tokens, which map
 * straight to their ids, and passes the text between them through pre_token() to cut it into words
 * and encode_word() to merge each word's bytes into vocabulary pieces. Ids are appended in text
 * order to one vector. The character classes know only ASCII, so encode() refuses other bytes
 * before it cuts the text.
 */
#include "model_convert/byte_level_bpe.h"

#include "model_convert/byte_level_chars.h"

#include <fmt/format.h>
#include <limits>

namespace sonvera::model_convert {
namespace {

bool letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool digit(char c) {
    return c >= '0' && c <= '9';
}
bool space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool newline(char c) {
    return c == '\r' || c == '\n';
}

// The length of the pre-token at the start of `s` under Qwen2's pattern
// (?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}|
// ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+ for ASCII text, its alternatives tried in order.
std::size_t pre_token(std::string_view s) {
    // Setting bit 0x20 makes an ASCII capital lower-case, so "'LL" matches as "'ll" does. Past the
    // end the result is '\0', which matches no tail.
    const auto lower = [&](std::size_t i) { return i < s.size() ? static_cast<char>(s[i] | 0x20) : '\0'; };
    // `s` must not be empty here; the loop in encode() calls this only while text remains.
    if (s[0] == '\'') {
        for (std::string_view tail : {"s", "t", "re", "ve", "m", "ll", "d"}) {
            bool match = s.size() > tail.size();
            for (std::size_t k = 0; match && k < tail.size(); ++k) {
                match = lower(1 + k) == tail[k];
            }
            if (match) {
                return 1 + tail.size();
            }
        }
    }
    // One leading character that is not a letter, digit or line end joins the letters after it: "
    // hello" is one pre-token of 6 and "(abc" one of 4. If no letter follows, the later
    // alternatives start again from s[0].
    std::size_t i = (!newline(s[0]) && !letter(s[0]) && !digit(s[0])) ? 1 : 0;
    if (i < s.size() && letter(s[i])) {
        while (i < s.size() && letter(s[i])) {
            ++i;
        }
        return i;
    }
    // Digits are taken one at a time, so "2024" becomes four pre-tokens.
    if (digit(s[0])) {
        return 1;
    }
    // A single space may lead a run of punctuation, and the line ends after it belong to it too: "
    // !!\n\nx" gives 5.
    i = s[0] == ' ' ? 1 : 0;
    const auto other = [&](std::size_t k) {
        return k < s.size() && !space(s[k]) && !letter(s[k]) && !digit(s[k]);
    };
    if (other(i)) {
        while (other(i)) {
            ++i;
        }
        while (i < s.size() && newline(s[i])) {
            ++i;
        }
        return i;
    }
    // Whatever gets this far starts with whitespace, so `run` is at least 1 and the caller always
    // moves forward.
    std::size_t run = 0;
    while (run < s.size() && space(s[run])) {
        ++run;
    }
    // With "  \n  x" the run is 5 long, but the cut comes after the line end at 3 and leaves "  x"
    // for the next calls.
    for (std::size_t k = run; k > 0; --k) {
        if (newline(s[k - 1])) {
            return k; // \s*[\r\n]+: the run up to its last line end
        }
    }
    // "   x" gives 2 and leaves " x" to be one word. A run that reaches the end of the text is
    // kept whole.
    if (run > 1 && run < s.size()) {
        return run - 1; // \s+(?!\S): the last space goes with the next word
    }
    return run;
}

} // namespace

ByteLevelBpe::ByteLevelBpe(const TokenizerJson & tokenizer) {
    for (const auto & v : tokenizer.vocab) {
        // If a piece occurs twice, its last id counts, whereas emplace below keeps the first and
        // therefore best rank of a repeated merge.
        ids_.insert_or_assign(v.piece, v.id);
    }
    for (std::size_t i = 0; i < tokenizer.merges.size(); ++i) {
        merge_rank_.emplace(tokenizer.merges[i], i);
    }
    for (const auto & a : tokenizer.added) {
        added_.emplace_back(a.content, a.id);
    }
}

std::expected<void, std::string> ByteLevelBpe::encode_word(std::string_view word,
                                                           std::vector<std::int64_t> & out) const {
    std::vector<std::string> parts;
    for (const char c : word) {
        // The cast keeps bytes from 0x80 up from becoming a negative index where char is signed.
        parts.push_back(byte_level_chars()[static_cast<unsigned char>(c)]);
    }
    while (parts.size() > 1) {
        // Each pass joins the one adjacent pair with the lowest rank, the leftmost if it repeats.
        // With "u g" ranked 0 and "h u" ranked 1, the parts h, u, g become h, ug, and the next
        // pass looks up "h ug". A pass without a known pair ends the merging.
        std::size_t best = std::numeric_limits<std::size_t>::max(), at = 0;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            const auto it = merge_rank_.find(parts[i] + " " + parts[i + 1]);
            if (it != merge_rank_.end() && it->second < best) {
                best = it->second;
                at = i;
            }
        }
        if (best == std::numeric_limits<std::size_t>::max()) {
            break;
        }
        parts[at] += parts[at + 1];
        parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(at) + 1);
    }
    for (const auto & p : parts) {
        const auto it = ids_.find(p);
        if (it == ids_.end()) {
            return std::unexpected(fmt::format("the vocabulary has no piece {:?}", p));
        }
        out.push_back(it->second);
    }
    return {};
}

std::expected<std::vector<std::int64_t>, std::string> ByteLevelBpe::encode(std::string_view text) const {
    std::vector<std::int64_t> out;
    std::size_t plain = 0; // start of the text since the last added token
    const auto flush = [&](std::size_t end) -> std::expected<void, std::string> {
        // The lambda encodes from `plain` up to `end` but does not move `plain`; the scan below
        // does that after each added token.
        std::string_view rest = text.substr(plain, end - plain);
        while (!rest.empty()) {
            for (const char c : rest) {
                // Added tokens do not come through here, so their own text may contain non-ASCII
                // characters.
                if (static_cast<unsigned char>(c) >= 0x80) {
                    return std::unexpected("only ASCII prompt texts are encoded");
                }
            }
            const std::size_t n = pre_token(rest);
            if (auto ok = encode_word(rest.substr(0, n), out); !ok) {
                return ok;
            }
            rest.remove_prefix(n);
        }
        return {};
    };
    for (std::size_t i = 0; i < text.size();) {
        const std::pair<std::string, std::int64_t> * longest = nullptr;
        for (const auto & a : added_) {
            // An empty content would match at every position and never advance `i`. Among the
            // matches the longest wins, so a token that is a prefix of another does not hide it.
            if (!a.first.empty() && text.substr(i).starts_with(a.first) &&
                (longest == nullptr || a.first.size() > longest->first.size())) {
                longest = &a;
            }
        }
        if (longest == nullptr) {
            ++i;
            continue;
        }
        // The text before the token is encoded first, so that its ids precede the token's.
        if (auto ok = flush(i); !ok) {
            return std::unexpected(ok.error());
        }
        out.push_back(longest->second);
        i += longest->first.size();
        plain = i;
    }
    // This encodes what follows the last added token, or the whole text if there was none.
    if (auto ok = flush(text.size()); !ok) {
        return std::unexpected(ok.error());
    }
    return out;
}

} // namespace sonvera::model_convert
