/*
 * Classifies one code point by encoding it as UTF-8 and matching the result against a character
 * class.
 */
#include "audio_toolkit/chunking/unspaced_script.h"

#include "audio_toolkit/text/unicode.h"

#include <re2/re2.h>

namespace sonvera::audio_toolkit {

bool is_unspaced_script_char(char32_t c) {
    // Static, so that the pattern is compiled once.
    static const re2::RE2 unspaced(
        "[\\p{Han}\\p{Hiragana}\\p{Katakana}\\p{Bopomofo}\\p{Thai}\\p{Lao}\\p{Khmer}"
        "\\p{Myanmar}\\x{3000}-\\x{303f}\\x{ff00}-\\x{ffef}]");
    std::string one;
    append_utf8(one, c);
    return !one.empty() && re2::RE2::FullMatch(one, unspaced);
}

} // namespace sonvera::audio_toolkit
