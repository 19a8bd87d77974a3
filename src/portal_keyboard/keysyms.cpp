/*
 * Turns UTF-8 text and key chords into keysym numbers. Both text functions check the encoding
 * first, then walk the text through for_each_character, which decodes each character and hands its
 * keysym and bytes to a callback. One callback collects the keysyms, the other stops at the first
 * one the caller's predicate refuses. Chords take a separate path that needs no decoding.
 */
#include "portal_keyboard/keysyms.h"

#include "utf8/utf8.h"

#include <xkbcommon/xkbcommon.h>

namespace sonvera::portal_keyboard {
namespace {

constexpr std::uint32_t keysym_insert = 0xff63;
constexpr std::uint32_t keysym_control_l = 0xffe3;
constexpr std::uint32_t keysym_shift_l = 0xffe1;
constexpr std::uint32_t keysym_super_l = 0xffeb;
constexpr std::uint32_t keysym_v = 0x76;

// xkbcommon's table gives the legacy keysym where there is one (EuroSign for the euro sign): a compositor
// finds a key only for the keysyms its keymap holds, and keymaps hold the legacy ones.
std::uint32_t keysym_of(char32_t code) {
    // Handled before the table, because xkbcommon has a separate Linefeed keysym for this
    // character.
    if (code == U'\n')
        return keysym_return;
    if (code == U'\t')
        return keysym_tab;
    const auto keysym = xkb_utf32_to_keysym(std::uint32_t(code));
    return keysym != XKB_KEY_NoSymbol ? keysym : 0x01000000u + std::uint32_t(code);
}

// Calls `each` with every character's keysym and bytes; the text must be UTF-8.
void for_each_character(std::string_view text,
                        const std::function<bool(std::uint32_t, std::string_view)> & each) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length, and each following byte adds six bits. The euro sign e2
        // 82 ac has length 3: 0xe2 leaves 2, then 0x82, then 0x20ac. Checked UTF-8 is a
        // precondition, since a cut-off character would make the inner loop read past the end.
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
        char32_t code = length == 1   ? lead
                        : length == 2 ? lead & 0x1f
                        : length == 3 ? lead & 0x0f
                                      : lead & 0x07;
        for (std::size_t k = 1; k < length; ++k)
            code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
        const auto bytes = text.substr(i, length);
        i += length;
        // Dropped without a callback, so a CR LF pair gives one Return, not two.
        if (code == U'\r')
            continue;
        if (!each(keysym_of(code), bytes))
            return;
    }
}

} // namespace

std::expected<std::vector<std::uint32_t>, std::string> text_keysyms(std::string_view text) {
    if (!utf8::is_valid(text))
        return std::unexpected(std::string("the text is not UTF-8"));
    std::vector<std::uint32_t> keysyms;
    for_each_character(text, [&](std::uint32_t keysym, std::string_view) {
        keysyms.push_back(keysym);
        return true;
    });
    return keysyms;
}

std::optional<std::string> first_without_key(std::string_view text,
                                             const std::function<bool(std::uint32_t)> & has_key) {
    std::optional<std::string> missing;
    // Invalid text also yields none; text_keysyms is the function that reports it as an error.
    if (!utf8::is_valid(text))
        return missing;
    for_each_character(text, [&](std::uint32_t keysym, std::string_view bytes) {
        if (has_key(keysym))
            return true;
        missing = std::string(bytes);
        return false;
    });
    return missing;
}

// The key comes last so that the modifiers are already down: Control+V gives 0xffe3, 0x76.
std::vector<std::uint32_t> chord_keysyms(const typing_tools::Chord & chord) {
    std::vector<std::uint32_t> keysyms;
    if (chord.control)
        keysyms.push_back(keysym_control_l);
    if (chord.shift)
        keysyms.push_back(keysym_shift_l);
    if (chord.super)
        keysyms.push_back(keysym_super_l);
    switch (chord.key) {
    case typing_tools::Chord::Key::v:
        keysyms.push_back(keysym_v);
        break;
    case typing_tools::Chord::Key::insert:
        keysyms.push_back(keysym_insert);
        break;
    case typing_tools::Chord::Key::enter:
        keysyms.push_back(keysym_return);
        break;
    }
    return keysyms;
}

} // namespace sonvera::portal_keyboard
