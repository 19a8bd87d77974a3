/*
 * Byte-level UTF-8 helpers: one delegates the repair of bad bytes, the other shortens text.
 */
#include "llm_client/utf8.h"

#include "utf8/utf8.h"

namespace sonvera::llm_client {

std::string utf8_lossy(std::string_view bytes) {
    return utf8::lossy(bytes);
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes)
        return text;
    std::size_t end = max_bytes;
    // Steps back over continuation bytes. For "aé" (3 bytes) cut at 2, byte 2 is a continuation,
    // so end becomes 1 and "a" remains.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

} // namespace sonvera::llm_client
