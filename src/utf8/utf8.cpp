/*
 * Checks UTF-8 and repairs it, both by stepping through the bytes with sequence_at. A well-formed
 * sequence moves the position on by its length; is_valid stops at the first bad one, while lossy
 * writes U+FFFD and skips the invalid subpart.
 */
#include "utf8/utf8.h"

#include <cstdint>

namespace sonvera::utf8 {
namespace {

// Length of the well-formed sequence at `i`, or 0 with `bad` set to the length of its maximal invalid
// subpart (at least 1).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t & bad) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t lead = byte(i);
    bad = 1;
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    // Bounds for the second byte only. They narrow after E0 and F0 to shut out overlong forms,
    // after ED for surrogates and after F4 for values past U+10FFFF.
    std::uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (i + k >= s.size())
            return 0;
        const std::uint8_t b = byte(i + k);
        if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF))
            return 0;
        // Counts the bytes that fitted so far: for E2 82 41 it is 2 when 41 fails, so 41 is read
        // again as a character.
        bad = k + 1;
    }
    return length;
}

} // namespace

bool is_valid(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t bad = 0;
        const std::size_t length = sequence_at(bytes, i, bad);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

std::string lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t bad = 0;
        const std::size_t length = sequence_at(bytes, i, bad);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            // `bad` is at least 1, so the loop always moves on.
            i += bad;
        } else {
            out.append(bytes.substr(i, length));
            i += length;
        }
    }
    return out;
}

} // namespace sonvera::utf8
