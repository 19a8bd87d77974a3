/*
 * Pins down the exact keysym lists that text and chords are turned into, including their order,
 * and the error for text that is not UTF-8.
 */
#include "portal_keyboard/keysyms.h"

#include <gtest/gtest.h>

namespace pk = sonvera::portal_keyboard;
namespace tt = sonvera::typing_tools;

TEST(Keysyms, EachCharacterAsTheKeysymAKeymapHolds) {
    // Where no legacy keysym exists, the expected value is 0x1000000 plus the code point: U+263A
    // gives 0x100263a.
    struct Case {
        const char * text;
        std::vector<std::uint32_t> keysyms;
    } cases[] = {
        {"aZ ~", {0x61, 0x5a, 0x20, 0x7e}},
        {"\u00e9\u00df", {0xe9, 0xdf}},               // Latin-1 as itself
        {"\u20ac", {0x20ac}},                         // EuroSign, not the Unicode keysym
        {"\u0444", {0x6c6}},                          // Cyrillic_ef
        {"\u263a\U0001F600", {0x100263a, 0x101f600}}, // no legacy keysym
        {"a\r\nb\t", {0x61, 0xff0d, 0x62, 0xff09}},   // line break as Return, tab as Tab
    };
    for (const auto & c : cases) {
        auto keysyms = pk::text_keysyms(c.text);
        ASSERT_TRUE(keysyms) << c.text;
        EXPECT_EQ(*keysyms, c.keysyms) << c.text;
    }
    // The valid "a" before the bad byte must not come back as a partial result.
    auto broken = pk::text_keysyms("a\xff");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "the text is not UTF-8");
}

// The flags fix the order: with the first two set, 0xffe3 precedes 0xffe1, and the key comes last.
TEST(Keysyms, ChordModifiersComeBeforeTheKey) {
    EXPECT_EQ(pk::chord_keysyms({true, true, false, tt::Chord::Key::v}),
              (std::vector<std::uint32_t>{0xffe3, 0xffe1, 0x76}));
    EXPECT_EQ(pk::chord_keysyms({false, true, false, tt::Chord::Key::insert}),
              (std::vector<std::uint32_t>{0xffe1, 0xff63}));
    EXPECT_EQ(pk::chord_keysyms({false, false, true, tt::Chord::Key::enter}),
              (std::vector<std::uint32_t>{0xffeb, 0xff0d}));
}
