/*
 * Builds the byte-to-character table once, on the first call, and hands out that same array
 * afterwards.
 */
#include "model_convert/byte_level_chars.h"

#include "model_convert/utf8_append.h"

#include <cstdint>

namespace sonvera::model_convert {

const std::array<std::string, 256> & byte_level_chars() {
    static const std::array<std::string, 256> chars = [] {
        std::array<std::string, 256> out;
        std::uint32_t extra = 0;
        for (std::uint32_t b = 0; b < 256; ++b) {
            const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
            // Bytes outside the printable ranges take code points from 256 up in byte order, so
            // space (32) becomes U+0120.
            append_utf8(out[b], printable ? b : 256 + extra++);
        }
        return out;
    }();
    return chars;
}

} // namespace sonvera::model_convert
