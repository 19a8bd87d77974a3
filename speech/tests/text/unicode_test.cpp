/*
 * Checks the contract of the murmex::unicode helpers: UTF-8 decoding and encoding, the sorted
 * table of code point classes, and the reversible mapping between single bytes and characters.
 * Decoding reads from a position the caller holds and throws on a broken sequence, while the byte
 * lookup answers -1 instead. The class lookups rest on the range table, so its order and end rows
 * are tested apart from the flags that come out of it. The tests share no variables, and the last
 * one calls two of the lookups from eight threads at once.
 */
#include "text/unicode.h"
#include "text/unicode_tables.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace {

using namespace murmex::unicode;

// Decodes once from position 0 and hands back the exception's text. A decode that succeeds gives
// "no exception", so a missing throw fails the comparison with a readable message.
std::string throw_message(std::string_view text) {
    size_t pos = 0;
    try {
        decode_utf8(text, pos);
    } catch (const std::invalid_argument & e) {
        return e.what();
    }
    return "no exception";
}

TEST(Unicode, DecodesStrictlyAndNamesTheFault) {
    size_t pos = 0;
    EXPECT_EQ(decode_utf8("\xC3\xA9", pos), 0xE9u);
    EXPECT_EQ(pos, 2u);
    // The position moves past each decoded sequence, so it has to go back to 0 before the next
    // literal is read.
    pos = 0;
    EXPECT_EQ(decode_utf8("\xF4\x90\x80\x80", pos), 0x110000u); // accepted up to U+1FFFFF
    pos = 0;
    EXPECT_EQ(decode_utf8("\xC0\x80", pos), 0u); // overlong forms pass
    pos = 0;
    EXPECT_EQ(decode_utf8("\xED\xA0\x80", pos), 0xD800u); // so do surrogates

    // The length in the message is the one the lead byte asks for. 0xC3 wants one more byte, so
    // both a string that ends there and a following 0x28, which is no continuation byte, count as
    // a broken 2-byte sequence.
    EXPECT_EQ(throw_message("\xC3"), "murmex::unicode: malformed UTF-8 (2-byte)");
    EXPECT_EQ(throw_message("\xC3\x28"), "murmex::unicode: malformed UTF-8 (2-byte)");
    EXPECT_EQ(throw_message("\xE2\x96"), "murmex::unicode: malformed UTF-8 (3-byte)");
    EXPECT_EQ(throw_message("\xF0\x9F\x98"), "murmex::unicode: malformed UTF-8 (4-byte)");
    // 0x80 is a continuation byte and 0xF8 starts with five one bits, so neither can open a
    // sequence of one to four bytes.
    EXPECT_EQ(throw_message("\x80"), "murmex::unicode: malformed UTF-8 lead byte");
    EXPECT_EQ(throw_message("\xF8\x80\x80\x80"), "murmex::unicode: malformed UTF-8 lead byte");
}

TEST(Unicode, EncodesAndRoundTrips) {
    EXPECT_EQ(append_utf8(0x41), "A");
    EXPECT_EQ(append_utf8(0xE9), "\xC3\xA9");
    EXPECT_EQ(append_utf8(0x2581), "\xE2\x96\x81");
    EXPECT_EQ(append_utf8(0x1F600), "\xF0\x9F\x98\x80");
    EXPECT_EQ(append_utf8(0xD800), "\xED\xA0\x80");
    // The encoder's limit is tighter than the decoder's: F4 90 80 80 decodes to 0x110000, yet that
    // value cannot be encoded again.
    try {
        append_utf8(0x110000);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument & e) {
        EXPECT_STREQ(e.what(), "murmex::unicode: codepoint out of range");
    }
    EXPECT_TRUE(to_codepoints("").empty());
    EXPECT_EQ(to_codepoints("a\xC3\xA9\xF0\x9F\x98\x80"), (std::vector<uint32_t>{0x61, 0xE9, 0x1F600}));
    // The length comes from the lead byte alone and says nothing about validity: 0x80 gives 1 and
    // 0xF8 gives 4, though decode_utf8 refuses both as lead bytes.
    EXPECT_EQ(utf8_sequence_length(0x41), 1u);
    EXPECT_EQ(utf8_sequence_length(0x80), 1u);
    EXPECT_EQ(utf8_sequence_length(0xC3), 2u);
    EXPECT_EQ(utf8_sequence_length(0xE2), 3u);
    EXPECT_EQ(utf8_sequence_length(0xF8), 4u);
}

TEST(Unicode, GeneratedTableHasTheUnicode151Rows) {
    // A fatal check, because the rows below are indexed from this count.
    ASSERT_EQ(codepoint_range_count, 2273u);
    // A row holds the first code point of a run, and its flags apply until the next row begins.
    // The row at 0x41 thus covers the letters up to 0x5A, as the next one starts at 0x5B.
    const CodepointRange head[] = {
        {0x0000, flag_control},     {0x0020, flag_separator},   {0x0021, flag_punctuation},
        {0x0024, flag_symbol},      {0x0025, flag_punctuation}, {0x002B, flag_symbol},
        {0x002C, flag_punctuation}, {0x0030, flag_number},      {0x003A, flag_punctuation},
        {0x003C, flag_symbol},      {0x003F, flag_punctuation}, {0x0041, flag_letter},
        {0x005B, flag_punctuation}, {0x005E, flag_symbol},      {0x005F, flag_punctuation},
        {0x0060, flag_symbol},      {0x0061, flag_letter},
    };
    for (size_t i = 0; i < std::size(head); ++i) {
        EXPECT_EQ(codepoint_ranges[i].first, head[i].first) << i;
        EXPECT_EQ(codepoint_ranges[i].flags, head[i].flags) << i;
    }
    // The row at 0x110000 with no flags ends the last real run, so values past the Unicode range
    // get 0.
    const CodepointRange tail[] = {{0x100000, flag_control}, {0x10FFFE, flag_undefined}, {0x110000, 0}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(codepoint_ranges[codepoint_range_count - 3 + i].first, tail[i].first);
        EXPECT_EQ(codepoint_ranges[codepoint_range_count - 3 + i].flags, tail[i].flags);
    }
    // Strictly rising starts mean that a code point belongs to exactly one row; two equal starts
    // would leave an empty run.
    for (size_t i = 1; i < codepoint_range_count; ++i) {
        EXPECT_LT(codepoint_ranges[i - 1].first, codepoint_ranges[i].first);
    }
    EXPECT_EQ(whitespace_codepoint_count, 25u);
}

TEST(Unicode, ClassFlags) {
    // Whitespace is a flag added to the general class, not a class of its own: a line feed is
    // control plus whitespace, a plain space separator plus whitespace.
    const std::pair<uint32_t, uint16_t> cases[] = {
        {0x41, flag_letter},
        {0x30, flag_number},
        {0x20, flag_separator | flag_whitespace},
        {0x0A, flag_control | flag_whitespace},
        {0xA0, flag_separator | flag_whitespace},
        {0x85, flag_control | flag_whitespace},
        {0x200B, flag_control}, // zero-width space is not White_Space
        {0x3000, flag_separator | flag_whitespace},
        {0x1F600, flag_symbol},
        {0x0378, flag_undefined},
        {0x1CC00, flag_undefined}, // added after 15.1
        {0x20000, flag_letter},
        {0xE0001, flag_control},
        {0x10FFFF, flag_undefined},
        {0x110000, 0},
        {0x1FFFFF, 0},
        {0x0301, flag_mark},
        {0x2026, flag_punctuation},
    };
    for (const auto & [cp, flags] : cases) {
        EXPECT_EQ(codepoint_flags(cp), flags) << std::hex << cp;
    }
}

TEST(Unicode, ByteLevelAlphabet) {
    EXPECT_EQ(byte_to_char(0x20), "\xC4\xA0"); // U+0120 "Ġ"
    EXPECT_EQ(byte_to_char(0x0A), "\xC4\x8A"); // U+010A
    EXPECT_EQ(byte_to_char(0x41), "A");
    // Bytes without a character of their own are numbered upwards from U+0100. 0x00 to 0x20 take
    // 33 places and 0x7F to 0xA0 another 34, so 0xAD gets number 67, which is 0x143.
    EXPECT_EQ(byte_to_char(0xAD), append_utf8(0x143));
    EXPECT_EQ(byte_to_char(0x00), append_utf8(0x100));
    EXPECT_EQ(byte_of_char("\xC4\xA0"), 32);
    EXPECT_EQ(byte_of_char("A"), 65);
    // The string must be exactly one character of the alphabet; a trailing byte, a malformed
    // sequence and an empty string all give -1 without an exception.
    EXPECT_EQ(byte_of_char("\xC4\xA0x"), -1);
    EXPECT_EQ(byte_of_char("\x80"), -1);
    EXPECT_EQ(byte_of_char(""), -1);
    EXPECT_EQ(byte_of_char("\xC3\xA9"), 0xE9);
    EXPECT_EQ(byte_of_char("\xE4\xB8\x9C"), -1); // not in the alphabet
    // The round trip over all 256 values proves that no two bytes share a character. The counter
    // is an int since a uint8_t would wrap before reaching 256.
    for (int b = 0; b < 256; ++b) {
        EXPECT_EQ(byte_of_char(byte_to_char(static_cast<uint8_t>(b))), b);
    }
}

// This is a true first use only when nothing earlier in the process has called these lookups.
TEST(Unicode, FirstUseFromManyThreads) {
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes an element of its own and no
    // reallocation can happen under it.
    std::vector<uint16_t> flags(8);
    std::vector<int32_t> bytes(8);
    for (size_t i = 0; i < 8; ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run.
        threads.emplace_back([&, i] {
            flags[i] = codepoint_flags(0x41);
            bytes[i] = byte_of_char("\xC4\xA0");
        });
    }
    // Joining makes the threads' writes visible to the checks below, and a thread still joinable
    // at destruction would end the process.
    for (auto & t : threads)
        t.join();
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(flags[i], flag_letter);
        EXPECT_EQ(bytes[i], 32);
    }
}

} // namespace
