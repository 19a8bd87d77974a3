/*
 * Checks the text side of hotkeys and the rules beneath it, with no key events and no display.
 * Text goes through the parser to a Hotkey and comes back in storage, display or debug form, while
 * separate tests compare held modifiers with required ones and look over the key table. Larger
 * sets of cases sit in tables of input and expected result, and their loops put the input into the
 * failure message.
 */
#include "hotkeys/hotkey.h"
#include "key_table.h"

#include <gtest/gtest.h>

#include <set>

namespace hotkeys {
namespace {

using M = Modifiers;

// Builds expected values straight from the bit mask, without the parser, so a parsing mistake
// cannot show up on both sides of a comparison. With 0 and no key it gives the empty hotkey, which
// parsing refuses but the display form still has to handle.
Hotkey hk(std::uint32_t bits, std::optional<Key> key = std::nullopt) {
    return Hotkey{Modifiers{bits}, key};
}

// Letter case and outer blanks, Unicode ones included, do not matter, and empty parts are skipped:
// "ctrl++a" and "ctrl+a+" both give Control with A. Naming both sides of a modifier sets the same
// bits as its name without a side, so "shift_left+shift_right" equals M::SHIFT. The literal 0x108
// pins the number behind "option", not only its constant.
TEST(ParseHotkey, AcceptedTexts) {
    struct Case {
        const char * text;
        Hotkey want;
    } cases[] = {
        {"ctrl+shift+space", hk(M::CTRL | M::SHIFT, Key::Space)},
        {"  CTRL+Shift+SPACE\t", hk(M::CTRL | M::SHIFT, Key::Space)},
        {"\u00a0ctrl+space\u3000", hk(M::CTRL, Key::Space)},
        {"cmd+ space", hk(M::CMD, Key::Space)},
        {"fn", hk(M::FN)},
        {"mouse4", hk(0, Key::MouseX1)},
        {"altgr+e", hk(M::OPT_RIGHT, Key::E)},
        {"option+e", hk(0x108, Key::E)},
        {"num5", hk(0, Key::Num5)},
        {"5", hk(0, Key::Num5)},
        {"keypad5", hk(0, Key::Keypad5)},
        {"shift_left+shift_right", hk(M::SHIFT)},
        {"superleft+win_right", hk(M::CMD)},
        {"lcmd+rcommand+lalt+ropt+lctrl+rcontrol+lshift+rshift", hk(M::CMD | M::OPT | M::CTRL | M::SHIFT)},
        {"ctrl++a", hk(M::CTRL, Key::A)},
        {"ctrl+a+", hk(M::CTRL, Key::A)},
        {"`", hk(0, Key::Grave)},
        {"\\", hk(0, Key::Backslash)},
        {"英数", hk(0, Key::JisEisu)},
        {"option_left+shift+=", hk(M::OPT_LEFT | M::SHIFT, Key::Equal)},
        {"Function+Enter", hk(M::FN, Key::Return)},
        {"control_right+keypadplus", hk(M::CTRL_RIGHT, Key::KeypadPlus)},
    };
    for (auto & c : cases) {
        auto parsed = parse_hotkey(c.text);
        // Ends the test on a failed parse, because the next line dereferences the result.
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
        EXPECT_EQ(*parsed, c.want) << c.text << " gave " << debug(*parsed);
    }
}

// A blank may stand after a plus sign but not before one, which is why "cmd + space" fails here
// while "cmd+ space" is accepted above. A second key is refused before its name is looked up: "a+
// Nonsense " reports multiple keys, not an unknown key.
TEST(ParseHotkey, RefusedTexts) {
    struct Case {
        const char * text;
        const char * message;
    } cases[] = {
        {"", "Hotkey cannot be empty (must have at least a key or modifiers)"},
        {"   ", "Hotkey cannot be empty (must have at least a key or modifiers)"},
        {"+++", "Hotkey cannot be empty (must have at least a key or modifiers)"},
        {"cmd + space", "Unknown key: cmd"},
        {"a+b", "Invalid hotkey format: Multiple keys specified: already have a key, found 'b'"},
        {"a+ Nonsense ",
         "Invalid hotkey format: Multiple keys specified: already have a key, found ' Nonsense'"},
        {"ctrl+Hyper", "Unknown key: Hyper"},
        {"leftctrl+a", "Unknown key: leftctrl"},
        {"lsuper+a", "Unknown key: lsuper"},
    };
    for (auto & c : cases) {
        auto parsed = parse_hotkey(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error().message(), c.message) << c.text;
    }
}

// Each name in the key table must parse to the key of its own row, so a name given to two keys
// fails for one of them. New rows are covered without a change here.
TEST(ParseHotkey, EveryKeyNameAndStorageFormRoundTrips) {
    for (auto & row : key_table()) {
        for (auto & name : row.names) {
            if (name.find('+') != std::string::npos)
                continue; // "keypad+" is split at its plus sign like any other text
            auto parsed = parse_hotkey(name);
            ASSERT_TRUE(parsed) << name;
            EXPECT_EQ(parsed->key, row.key) << name;
        }
        // No modifiers, a whole group, one side with a whole group, one side with Fn, and nine
        // bits at once. The last needs a text form for each of its bits. The storage text gets no
        // exception for plus signs, so a key must be stored under a name without one.
        for (std::uint32_t bits : {0u, M::CTRL, M::OPT_LEFT | M::SHIFT, M::CMD_RIGHT | M::FN, 0x1FFu}) {
            Hotkey hotkey = hk(bits, row.key);
            auto back = parse_hotkey(hotkey.to_hotkey_string());
            ASSERT_TRUE(back) << hotkey.to_hotkey_string();
            EXPECT_EQ(*back, hotkey) << hotkey.to_hotkey_string();
        }
    }
}

// Both sides of a group shrink to the plain name, as in "Cmd", and a single side keeps its suffix,
// as in "CmdLeft". The storage form does the same with its own lower-case names, such as
// "command_right".
TEST(HotkeyText, DisplayStorageAndDebugForms) {
    EXPECT_EQ(display(hk(M::CMD_LEFT | M::CMD_RIGHT, Key::Space)), "Cmd+Space");
    EXPECT_EQ(display(hk(M::CTRL_RIGHT | M::FN)), "CtrlRight+Fn");
    // Control, Option, Shift, Command is the order of every form.
    EXPECT_EQ(display(hk(M::CMD_LEFT | M::SHIFT, Key::Space)), "Shift+CmdLeft+Space");
    // An empty hotkey shows a placeholder, while empty modifiers on their own give an empty text.
    EXPECT_EQ(display(hk(0)), "(none)");
    EXPECT_EQ(display(hk(0, Key::LeftArrow)), "Left");
    EXPECT_EQ(display(Modifiers{}), "");
    EXPECT_EQ(hk(M::OPT_LEFT | M::SHIFT, Key::Equal).to_hotkey_string(), "option_left+shift+=");
    EXPECT_EQ(hk(0, Key::KeypadEnter).to_hotkey_string(), "keypadenter");
    EXPECT_EQ(hk(M::CMD_RIGHT | M::CTRL).to_hotkey_string(), "ctrl+command_right");
    EXPECT_EQ(hk(M::FN, Key::Section).to_hotkey_string(), "fn+§");
    // Unlike the other two forms, the debug form spells out both sides of a group.
    EXPECT_EQ(debug(Modifiers{M::CMD}), "Modifiers(CMD_LEFT | CMD_RIGHT)");
    EXPECT_EQ(debug(Modifiers{M::CMD_LEFT | M::FN}), "Modifiers(CMD_LEFT | FN)");
    EXPECT_EQ(debug(Modifiers{}), "Modifiers(0x0)");
    // Bits without a name are kept as a hexadecimal rest after the named ones, so unexpected bits
    // stay visible.
    EXPECT_EQ(debug(Modifiers{0x1000 | M::SHIFT_RIGHT}), "Modifiers(SHIFT_RIGHT | 0x1000)");
    EXPECT_EQ(debug(hk(M::CTRL, Key::A)),
              "Hotkey { modifiers: Modifiers(CTRL_LEFT | CTRL_RIGHT), key: Some(A) }");
    EXPECT_EQ(debug(hk(M::FN)), "Hotkey { modifiers: Modifiers(FN), key: None }");
    EXPECT_EQ(debug_id(7), "HotkeyId(7)");
    EXPECT_EQ(debug(Key::RightArrow), "RightArrow");
}

// The kind decides which other fields the message uses: the identifier for HotkeyNotFound, the
// text for EventTapCreation, neither for MutexPoisoned.
TEST(HotkeyText, ErrorMessages) {
    EXPECT_EQ((HotkeyError{HotkeyError::Kind::HotkeyNotFound, {}, 3}).message(),
              "Hotkey with id HotkeyId(3) not found");
    EXPECT_EQ((HotkeyError{HotkeyError::Kind::EventTapCreation, "x"}).message(),
              "Failed to create event tap: x");
    EXPECT_EQ((HotkeyError{HotkeyError::Kind::MutexPoisoned, {}}).message(),
              "Internal error: Mutex poisoned");
}

// Each group is judged alone. A group that is not required must not be held at all; a group
// required with both bits accepts either side or both; a single required side must be held, and
// the other side may be held too. So CMD_LEFT accepts CMD but not CMD_RIGHT. Fn has to agree
// exactly.
TEST(ModifiersMatch, GroupRules) {
    struct Case {
        std::uint32_t required, current;
        bool want;
    } cases[] = {
        {0, 0, true},
        {0, M::SHIFT_LEFT, false},
        {M::CMD, M::CMD_LEFT, true},
        {M::CMD, M::CMD_RIGHT, true},
        {M::CMD, M::CMD, true},
        {M::CMD, 0, false},
        {M::CMD_LEFT, M::CMD_RIGHT, false},
        {M::CMD_LEFT, M::CMD, true},
        {M::CMD_RIGHT, M::CMD_LEFT, false},
        {M::CMD, M::CMD_LEFT | M::SHIFT_LEFT, false},
        {M::CTRL | M::OPT, M::CTRL_RIGHT | M::OPT_LEFT, true},
        {M::FN, 0, false},
        {0, M::FN, false},
        {M::FN | M::CTRL_LEFT, M::FN | M::CTRL_LEFT, true},
    };
    for (auto & c : cases)
        EXPECT_EQ(Modifiers::matches({c.required}, {c.current}), c.want)
            << debug(Modifiers{c.required}) << " against " << debug(Modifiers{c.current});
}

TEST(KeyTable, KeycodesAndVariantsAreConsistent) {
    EXPECT_EQ(key_from_keycode(49), Key::Space);
    EXPECT_EQ(key_from_keycode(176), Key::Dictation);
    EXPECT_EQ(key_from_keycode(57), Key::CapsLock);
    EXPECT_EQ(key_from_keycode(55), std::nullopt); // left Command is a modifier, not a key
    EXPECT_EQ(key_from_keycode(177), std::nullopt);
    EXPECT_EQ(key_from_keycode(0), Key::A);
    std::set<std::uint16_t> mac;
    std::set<std::string> variants;
    for (auto & row : key_table()) {
        EXPECT_TRUE(variants.insert(row.variant).second) << row.variant;
        // Keys without a macOS keycode share the no_keycode marker, which would look like a
        // duplicate in the set.
        if (row.mac_keycode != no_keycode) {
            EXPECT_TRUE(mac.insert(row.mac_keycode).second) << row.variant;
            EXPECT_EQ(key_from_keycode(row.mac_keycode), row.key);
        }
    }
    EXPECT_EQ(debug(Key::A), "A");
    EXPECT_EQ(debug(Key::MouseX2), "MouseX2");
    // Pins the numbers of the enum: a key inserted ahead of one of these shifts it and fails here.
    EXPECT_EQ(static_cast<int>(Key::MouseX2), 125);
    EXPECT_EQ(static_cast<int>(Key::Space), 64);
    EXPECT_EQ(static_cast<int>(Key::CapsLock), 115);
}

} // namespace
} // namespace hotkeys
