#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sonvera::audio_toolkit {

// One decoded code point of UTF-8 text and where it sits (invalid bytes decode as U+FFFD, one byte each).
struct CodePoint {
    char32_t value = 0;
    std::size_t offset = 0;
    std::size_t length = 0;
};

std::vector<CodePoint> decode_utf8(std::string_view text);
void append_utf8(std::string & out, char32_t c);

// ASCII letters and digits plus Unicode Alphabetic and Numeric.
bool is_letter_or_digit(char32_t c);
// ASCII letters plus Unicode Alphabetic.
bool is_letter(char32_t c);
// ASCII A-Z plus Unicode Uppercase.
bool is_uppercase(char32_t c);
bool is_white_space(char32_t c);
// A word character as a Unicode-aware \b sees it.
bool is_word_char(char32_t c);

std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
std::string upper_of(char32_t c);

bool is_ascii_alphanumeric(std::string_view text);
std::vector<std::string_view> split_white_space(std::string_view text);

} // namespace sonvera::audio_toolkit
