/*
 * Gives the text code its Unicode basics on top of ICU: decoding UTF-8 into code points with byte
 * offsets, classifying them, changing case and splitting into words. Apart from the white-space
 * test, the code point classifiers answer ASCII by plain comparison and ask ICU's property tables
 * for the rest. Case changes take a detour through UTF-16, which ICU's string functions work on.
 * Nothing here keeps state between calls.
 */
#include "audio_toolkit/text/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace sonvera::audio_toolkit {
namespace {

enum class Case { lower, upper };

// Returns the input unchanged when a checked ICU step fails, so callers get text back either way.
// Invalid UTF-8 is no failure: it becomes U+FFFD.
std::string map_case(std::string_view text, Case mapping) {
    if (text.empty())
        return {};
    UErrorCode status = U_ZERO_ERROR;
    std::u16string wide;
    int32_t wide_length = 0;
    // This first call only measures. Without a buffer ICU reports an overflow in status, which has
    // to be cleared before the next call because ICU functions do nothing when handed a failed
    // status.
    u_strFromUTF8WithSub(nullptr, 0, &wide_length, text.data(), int32_t(text.size()), 0xFFFD, nullptr,
                         &status);
    status = U_ZERO_ERROR;
    wide.resize(std::size_t(wide_length));
    u_strFromUTF8WithSub(wide.data(), wide_length, nullptr, text.data(), int32_t(text.size()), 0xFFFD,
                         nullptr, &status);
    if (U_FAILURE(status))
        return std::string(text);

    // Changing case can lengthen text: "ß" becomes "SS", and a few characters become three, hence
    // three times the size.
    std::u16string mapped(wide.size() * 3 + 4, u'\0');
    status = U_ZERO_ERROR;
    // The empty locale name is ICU's root locale, so "I" becomes "i" even on a system set to
    // Turkish.
    const int32_t mapped_length =
        mapping == Case::lower
            ? u_strToLower(mapped.data(), int32_t(mapped.size()), wide.data(), wide_length, "", &status)
            : u_strToUpper(mapped.data(), int32_t(mapped.size()), wide.data(), wide_length, "", &status);
    if (U_FAILURE(status))
        return std::string(text);

    // One UTF-16 unit needs at most three UTF-8 bytes; a surrogate pair needs four for its two
    // units.
    std::string out(std::size_t(mapped_length) * 3, '\0');
    int32_t out_length = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), int32_t(out.size()), &out_length, mapped.data(), mapped_length, &status);
    if (U_FAILURE(status))
        return std::string(text);
    out.resize(std::size_t(out_length));
    return out;
}

} // namespace

std::vector<CodePoint> decode_utf8(std::string_view text) {
    std::vector<CodePoint> points;
    points.reserve(text.size());
    const auto * bytes = reinterpret_cast<const uint8_t *>(text.data());
    const int32_t length = int32_t(text.size());
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c = 0;
        // U8_NEXT moves i past the sequence and gives a negative value for an invalid one. Offsets
        // and lengths therefore cover the text without gaps: "éa" gives offset 0, length 2 and
        // offset 2, length 1.
        U8_NEXT(bytes, i, length, c);
        if (c < 0)
            c = 0xFFFD;
        points.push_back({char32_t(c), std::size_t(start), std::size_t(i - start)});
    }
    return points;
}

void append_utf8(std::string & out, char32_t c) {
    uint8_t buffer[4];
    int32_t length = 0;
    UBool error = false;
    U8_APPEND(buffer, length, 4, UChar32(c), error);
    // Surrogates and values above U+10FFFF cannot be encoded; they leave `out` unchanged.
    if (error)
        return;
    out.append(reinterpret_cast<const char *>(buffer), std::size_t(length));
}

bool is_letter_or_digit(char32_t c) {
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // Any numeric type counts, so "½" passes here, while is_word_char takes only decimal digits
    // and rejects it.
    return u_hasBinaryProperty(UChar32(c), UCHAR_ALPHABETIC) ||
           u_getIntPropertyValue(UChar32(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool is_letter(char32_t c) {
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return u_hasBinaryProperty(UChar32(c), UCHAR_ALPHABETIC);
}

bool is_uppercase(char32_t c) {
    if (c < 0x80)
        return c >= 'A' && c <= 'Z';
    return u_isUUppercase(UChar32(c));
}

bool is_white_space(char32_t c) {
    return u_isUWhiteSpace(UChar32(c));
}

bool is_word_char(char32_t c) {
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    const auto type = u_charType(UChar32(c));
    return u_hasBinaryProperty(UChar32(c), UCHAR_ALPHABETIC) || type == U_NON_SPACING_MARK ||
           type == U_COMBINING_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_DECIMAL_DIGIT_NUMBER ||
           type == U_CONNECTOR_PUNCTUATION || u_hasBinaryProperty(UChar32(c), UCHAR_JOIN_CONTROL);
}

std::string to_lower(std::string_view text) {
    return map_case(text, Case::lower);
}
std::string to_upper(std::string_view text) {
    return map_case(text, Case::upper);
}

// Returns a string because one code point can become several, as "ß" does.
std::string upper_of(char32_t c) {
    std::string one;
    append_utf8(one, c);
    return to_upper(one);
}

// Empty text gives true.
bool is_ascii_alphanumeric(std::string_view text) {
    for (unsigned char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

// The views point into `text`, which must outlive them. In " ab  c" a word opens at 1, closes at
// 3, and the next opens at 5; a run of white space yields no empty words.
std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t word_start = std::string_view::npos;
    for (const CodePoint & point : decode_utf8(text)) {
        if (is_white_space(point.value)) {
            if (word_start != std::string_view::npos)
                words.push_back(text.substr(word_start, point.offset - word_start));
            word_start = std::string_view::npos;
        } else if (word_start == std::string_view::npos) {
            word_start = point.offset;
        }
    }
    // The last word has no white space after it to close it.
    if (word_start != std::string_view::npos)
        words.push_back(text.substr(word_start));
    return words;
}

} // namespace sonvera::audio_toolkit
