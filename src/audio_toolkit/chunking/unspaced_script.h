#pragma once

namespace sonvera::audio_toolkit {

// Scripts written without spaces between words (Han, kana, Bopomofo, Thai, Lao, Khmer, Myanmar) and the
// CJK and full-width punctuation blocks; chunk texts in these scripts join without a space.
bool is_unspaced_script_char(char32_t c);

} // namespace sonvera::audio_toolkit
