/*
 * Makes any bytes well-formed UTF-8: sequence_length measures the next piece, and valid_utf8
 * copies it or writes one U+FFFD. Each piece is at least one byte long, so the walk ends.
 */
#include "engine_supervisor/utf8.h"

namespace sonvera::engine_supervisor {
namespace {

// Length of the well-formed sequence at `at`, or of its longest valid beginning (at least 1), which one
// replacement character stands for.
std::size_t sequence_length(std::string_view s, std::size_t at, bool & valid) {
    const auto lead = static_cast<unsigned char>(s[at]);
    valid = true;
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        // After E0 a lower second byte would be an overlong form; after ED a higher one would
        // encode a surrogate.
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        // F0 has the same overlong limit, and F4 must stay within U+10FFFF.
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        valid = false;
        return 1;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char lo = k == 1 ? low : 0x80;
        const unsigned char hi = k == 1 ? high : 0xbf;
        if (at + k >= s.size() || static_cast<unsigned char>(s[at + k]) < lo ||
            static_cast<unsigned char>(s[at + k]) > hi) {
            valid = false;
            // For E2 82 41 this returns 2: E2 82 becomes one replacement and 41 is read afresh.
            return k;
        }
    }
    return length;
}

} // namespace

std::string valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        bool valid = false;
        const std::size_t length = sequence_length(bytes, at, valid);
        if (valid)
            out.append(bytes.substr(at, length));
        else
            out.append("\xEF\xBF\xBD");
        at += length;
    }
    return out;
}

} // namespace sonvera::engine_supervisor
