/*
 * Converts between UTF-8 and code points, looks up the class flags of a code point, and maps every
 * byte to a character and back. Text is read through decode_utf8, which byte_of_char also uses to
 * recognise a single character; append_utf8 goes the other way and spells the byte alphabet. Flags
 * below 0x10000 come from a flat table, the rest from a binary search over the range rows. The
 * flat table and the alphabet are each built once, on first use, and only read afterwards, so all
 * callers share one copy.
 */
#include "text/unicode.h"

#include "text/unicode_tables.h"

#include <array>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace murmex::unicode {
namespace {

const std::unordered_set<uint32_t> whitespace_set(whitespace_codepoints,
                                                  whitespace_codepoints + whitespace_codepoint_count);

constexpr uint32_t basic_plane_size = 0x10000;

struct BasicPlaneTable {
    std::vector<uint16_t> flags;
};

const BasicPlaneTable & basic_plane() {
    static std::once_flag once;
    static BasicPlaneTable table;
    std::call_once(once, [] {
        table.flags.assign(basic_plane_size, 0);
        // A row's flags hold up to the next row's first code point, so each step reads row i + 1
        // and the last row serves here only as an end bound.
        for (size_t i = 0; i + 1 < codepoint_range_count; ++i) {
            const uint32_t first = codepoint_ranges[i].first;
            if (first >= basic_plane_size) {
                break;
            }
            // A row that straddles 0x10000 is cut there, which keeps c inside the table.
            const uint32_t end = std::min(codepoint_ranges[i + 1].first, basic_plane_size);
            for (uint32_t c = first; c < end; ++c) {
                table.flags[c] = codepoint_ranges[i].flags;
            }
        }
        // This pass has to follow the loop above: that loop assigns whole values and would wipe a
        // whitespace bit set earlier.
        for (const uint32_t c : whitespace_set) {
            if (c < basic_plane_size) {
                table.flags[c] |= flag_whitespace;
            }
        }
    });
    return table;
}

struct ByteAlphabet {
    std::array<std::string, 256> text;
    std::array<int32_t, 256> codepoint{};
    std::unordered_map<uint32_t, uint8_t> byte_of;
};

const ByteAlphabet & byte_alphabet() {
    static std::once_flag once;
    static ByteAlphabet alphabet;
    std::call_once(once, [] {
        std::array<bool, 256> listed{};
        std::vector<std::pair<int, uint32_t>> entries;
        const auto list_range = [&](int first, int last) {
            for (int b = first; b <= last; ++b) {
                listed[b] = true;
                entries.emplace_back(b, static_cast<uint32_t>(b));
            }
        };
        list_range(0x21, 0x7E);
        list_range(0xA1, 0xAC);
        list_range(0xAE, 0xFF);
        // Bytes outside the three ranges take code points from 256 upward in byte order. Bytes
        // 0x00 to 0x20 come first, so the space, 0x20, is number 32 among them and becomes U+0120,
        // stored as the bytes C4 A0.
        uint32_t appended = 0;
        for (int b = 0; b < 256; ++b) {
            if (!listed[b]) {
                entries.emplace_back(b, 256 + appended++);
            }
        }
        for (const auto & [b, cp] : entries) {
            alphabet.text[b] = append_utf8(cp);
            alphabet.codepoint[b] = static_cast<int32_t>(cp);
            alphabet.byte_of[cp] = static_cast<uint8_t>(b);
        }
    });
    return alphabet;
}

// The bounds test comes first, so a sequence cut short by the end of the text counts as malformed
// and is not read past.
bool is_continuation(std::string_view text, size_t at) {
    return at < text.size() && (static_cast<uint8_t>(text[at]) & 0xC0) == 0x80;
}

} // namespace

// `pos` moves only once a whole sequence has been accepted, so after a throw it still points at
// the offending lead byte.
uint32_t decode_utf8(std::string_view text, size_t & pos) {
    const auto byte = [&](size_t at) { return static_cast<uint32_t>(static_cast<uint8_t>(text[at])); };
    if (pos >= text.size()) {
        // Nothing starts at the end of the text.
        throw std::invalid_argument("murmex::unicode: malformed UTF-8 lead byte");
    }
    const uint32_t lead = byte(pos);
    if (lead < 0x80) {
        pos += 1;
        return lead;
    }
    if (lead >= 0xC0 && lead <= 0xDF) {
        if (!is_continuation(text, pos + 1)) {
            throw std::invalid_argument("murmex::unicode: malformed UTF-8 (2-byte)");
        }
        const uint32_t cp = ((lead & 0x1F) << 6) | (byte(pos + 1) & 0x3F);
        pos += 2;
        return cp;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (!is_continuation(text, pos + 1) || !is_continuation(text, pos + 2)) {
            throw std::invalid_argument("murmex::unicode: malformed UTF-8 (3-byte)");
        }
        // For E2 82 AC the three parts are 0x2000, 0x80 and 0x2C, which join to U+20AC.
        const uint32_t cp = ((lead & 0x0F) << 12) | ((byte(pos + 1) & 0x3F) << 6) | (byte(pos + 2) & 0x3F);
        pos += 3;
        return cp;
    }
    if (lead >= 0xF0 && lead <= 0xF7) {
        if (!is_continuation(text, pos + 1) || !is_continuation(text, pos + 2) ||
            !is_continuation(text, pos + 3)) {
            throw std::invalid_argument("murmex::unicode: malformed UTF-8 (4-byte)");
        }
        const uint32_t cp = ((lead & 0x07) << 18) | ((byte(pos + 1) & 0x3F) << 12) |
                            ((byte(pos + 2) & 0x3F) << 6) | (byte(pos + 3) & 0x3F);
        pos += 4;
        return cp;
    }
    throw std::invalid_argument("murmex::unicode: malformed UTF-8 lead byte");
}

std::vector<uint32_t> to_codepoints(std::string_view text) {
    std::vector<uint32_t> cps;
    // A code point takes at least one byte, so the byte count is an upper bound and the vector
    // does not regrow.
    cps.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        cps.push_back(decode_utf8(text, pos));
    }
    return cps;
}

std::string append_utf8(uint32_t c) {
    std::string out;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c <= 0x10FFFF) {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        throw std::invalid_argument("murmex::unicode: codepoint out of range");
    }
    return out;
}

// Continuation bytes, high four bits 8 to 11, give 1, so a caller stepping by this length still
// moves forward. 0xE2 has index 14 and gives 3.
size_t utf8_sequence_length(uint8_t byte) {
    static constexpr size_t lengths[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    return lengths[byte >> 4];
}

uint16_t codepoint_flags(uint32_t c) {
    if (c < basic_plane_size) {
        return basic_plane().flags[c];
    }
    size_t lo = 0;
    size_t hi = codepoint_range_count;
    // Rows must ascend by first code point. The search keeps row `lo` starting at or below c and
    // row `hi`, if there is one, above it, and stops when they are neighbours.
    while (hi - lo > 1) {
        const size_t mid = lo + (hi - lo) / 2;
        if (codepoint_ranges[mid].first > c) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    uint16_t flags = codepoint_ranges[lo].flags;
    if (whitespace_set.contains(c)) {
        flags |= flag_whitespace;
    }
    return flags;
}

const std::string & byte_to_char(uint8_t byte) {
    return byte_alphabet().text[byte];
}

int32_t byte_of_char(std::string_view character) {
    if (character.empty()) {
        return -1;
    }
    size_t pos = 0;
    uint32_t cp = 0;
    try {
        cp = decode_utf8(character, pos);
    } catch (const std::invalid_argument &) {
        return -1;
    }
    // The argument must be exactly one character: "ab" decodes 'a', stops at 1 of 2 bytes and
    // gives -1.
    if (pos != character.size()) {
        return -1;
    }
    const auto & map = byte_alphabet().byte_of;
    const auto it = map.find(cp);
    return it == map.end() ? -1 : it->second;
}

} // namespace murmex::unicode
