/*
 * Builds, on first use, a constant table with one row per Key: variant name, display text, further
 * names, macOS keycode and X11 keycode. Rows are appended in sequence and the position of a row
 * becomes its Key value, so the order here must be the order of the Key enum. Lookups by Key are
 * then plain array indexing.
 */
#include "key_table.h"

#include <cassert>

namespace hotkeys {

namespace {

struct Builder {
    std::array<KeyInfo, key_count> rows;
    // Both the index of the next row and the numeric value of its Key: A gets 0, Num0 26,
    // PlayPause 36, F1 40 and Space 64. A row put in the middle shifts all later ones, so the enum
    // must change in the same place.
    std::size_t next = 0;

    void add(std::string variant, std::string display, std::vector<std::string> names, std::uint16_t mac,
             std::uint8_t x11) {
        assert(next < key_count);
        rows[next] = KeyInfo{
            static_cast<Key>(next), std::move(variant), std::move(display), std::move(names), mac, x11};
        ++next;
    }
};

std::array<KeyInfo, key_count> build() {
    Builder b;
    // Letters: macOS and evdev keycodes, both by position on the keyboard.
    constexpr std::uint16_t mac_letters[26] = {0,  11, 8,  2,  14, 3, 5,  4,  34, 38, 40, 37, 46,
                                               45, 31, 35, 12, 15, 1, 17, 32, 9,  13, 7,  16, 6};
    // X11 keycodes are the evdev codes plus 8: A is 30 in evdev and 38 here.
    constexpr std::uint8_t x11_letters[26] = {38, 56, 54, 40, 26, 41, 42, 43, 31, 44, 45, 46, 58,
                                              57, 32, 33, 24, 27, 39, 28, 30, 55, 25, 53, 29, 52};
    // The arrays are indexed alphabetically although the codes follow the keyboard layout: i = 1
    // gives B with 11 and 56.
    for (int i = 0; i < 26; ++i) {
        std::string upper(1, static_cast<char>('A' + i));
        std::string lower(1, static_cast<char>('a' + i));
        b.add(upper, upper, {lower}, mac_letters[i], x11_letters[i]);
    }
    // Indexed by digit value. On the X11 side 0 comes after 9 on the keyboard, so index 0 holds 19
    // while 1 to 9 hold 10 to 18.
    constexpr std::uint16_t mac_digits[10] = {29, 18, 19, 20, 21, 23, 22, 26, 28, 25};
    constexpr std::uint8_t x11_digits[10] = {19, 10, 11, 12, 13, 14, 15, 16, 17, 18};
    for (int i = 0; i < 10; ++i) {
        std::string digit(1, static_cast<char>('0' + i));
        b.add("Num" + digit, digit, {digit, "num" + digit}, mac_digits[i], x11_digits[i]);
    }
    // The macOS column needs no_keycode for a missing code because 0 is a real one there, that of
    // A. The X11 column uses 0 instead, since X11 keycodes start at 8.
    b.add("PlayPause", "PlayPause", {"playpause"}, no_keycode, 172);
    b.add("Stop", "Stop", {"stop"}, no_keycode, 174);
    b.add("PrevTrack", "PrevTrack", {"prevtrack"}, no_keycode, 173);
    b.add("NextTrack", "NextTrack", {"nexttrack"}, no_keycode, 171);
    // F21 to F24 have no macOS code.
    constexpr std::uint16_t mac_f[24] = {122, 120, 99,  118, 96,         97,         98,         100,
                                         101, 109, 103, 111, 105,        107,        113,        106,
                                         64,  79,  80,  90,  no_keycode, no_keycode, no_keycode, no_keycode};
    constexpr std::uint8_t x11_f[24] = {67,  68,  69,  70,  71,  72,  73,  74,  75,  76,  95,  96,
                                        191, 192, 193, 194, 195, 196, 197, 198, 199, 200, 201, 202};
    for (int i = 0; i < 24; ++i) {
        // The index is one less than the key number: i = 12 gives F13 with 105 and 191.
        auto n = std::to_string(i + 1);
        b.add("F" + n, "F" + n, {"f" + n}, mac_f[i], x11_f[i]);
    }
    b.add("Space", "Space", {"space"}, 49, 65);
    b.add("Return", "Return", {"return", "enter"}, 36, 36);
    b.add("Tab", "Tab", {"tab"}, 48, 23);
    b.add("Escape", "Escape", {"escape", "esc"}, 53, 9);
    // This is the key that erases backwards; the name "del" belongs to ForwardDelete in the next
    // row.
    b.add("Delete", "Delete", {"delete", "backspace"}, 51, 22);
    b.add("ForwardDelete", "ForwardDelete", {"forwarddelete", "del"}, 117, 119);
    b.add("Insert", "Insert", {"insert", "ins"}, 114, 118);
    b.add("Pause", "Pause", {"pause", "break"}, no_keycode, 127);
    b.add("Home", "Home", {"home"}, 115, 110);
    b.add("End", "End", {"end"}, 119, 115);
    b.add("PageUp", "PageUp", {"pageup"}, 116, 112);
    b.add("PageDown", "PageDown", {"pagedown"}, 121, 117);
    // For the arrows the variant and the display text differ, so the two can't be used
    // interchangeably.
    b.add("LeftArrow", "Left", {"left", "leftarrow"}, 123, 113);
    b.add("RightArrow", "Right", {"right", "rightarrow"}, 124, 114);
    b.add("UpArrow", "Up", {"up", "uparrow"}, 126, 111);
    b.add("DownArrow", "Down", {"down", "downarrow"}, 125, 116);
    b.add("Minus", "-", {"-", "minus"}, 27, 20);
    b.add("Equal", "=", {"=", "equal", "equals"}, 24, 21);
    b.add("LeftBracket", "[", {"[", "leftbracket"}, 33, 34);
    b.add("RightBracket", "]", {"]", "rightbracket"}, 30, 35);
    b.add("Backslash", "\\", {"\\", "backslash"}, 42, 51);
    b.add("Semicolon", ";", {";", "semicolon"}, 41, 47);
    b.add("Quote", "'", {"'", "quote"}, 39, 48);
    b.add("Comma", ",", {",", "comma"}, 43, 59);
    b.add("Period", ".", {".", "period"}, 47, 60);
    b.add("Slash", "/", {"/", "slash"}, 44, 61);
    b.add("Grave", "`", {"`", "grave", "backtick"}, 50, 49);
    // This name and some below are not ASCII and take several bytes in UTF-8, so names can't be
    // handled one char at a time.
    b.add("Section", "§", {"§", "section"}, 10, 94);
    b.add("JisYen", "¥", {"¥", "yen", "jisyen"}, 93, 132);
    b.add("JisUnderscore", "JisUnderscore", {"jisunderscore"}, 94, 97);
    b.add("JisEisu", "Eisu", {"eisu", "jiseisu", "英数"}, 102, 102);
    b.add("JisKana", "Kana", {"kana", "jiskana", "かな"}, 104, 100);
    constexpr std::uint16_t mac_keypad[10] = {82, 83, 84, 85, 86, 87, 88, 89, 91, 92};
    // The codes follow the keypad rows: 7 to 9 are 79 to 81, 4 to 6 are 83 to 85, 1 to 3 are 87 to
    // 89, and 0 is 90.
    constexpr std::uint8_t x11_keypad[10] = {90, 87, 88, 89, 83, 84, 85, 79, 80, 81};
    for (int i = 0; i < 10; ++i) {
        auto n = std::to_string(i);
        b.add("Keypad" + n, "Keypad" + n, {"keypad" + n}, mac_keypad[i], x11_keypad[i]);
    }
    // The "keypad" prefix keeps these names apart from the main keys: "." alone is Period.
    b.add("KeypadDecimal", "KeypadDecimal", {"keypaddecimal", "keypad."}, 65, 91);
    b.add("KeypadMultiply", "KeypadMultiply", {"keypadmultiply", "keypad*"}, 67, 63);
    b.add("KeypadPlus", "KeypadPlus", {"keypadplus", "keypad+"}, 69, 86);
    b.add("KeypadClear", "KeypadClear", {"keypadclear"}, 71, 0);
    b.add("KeypadDivide", "KeypadDivide", {"keypaddivide", "keypad/"}, 75, 106);
    b.add("KeypadEnter", "KeypadEnter", {"keypadenter"}, 76, 104);
    b.add("KeypadMinus", "KeypadMinus", {"keypadminus", "keypad-"}, 78, 82);
    b.add("KeypadEquals", "KeypadEquals", {"keypadequals", "keypad="}, 81, 125);
    b.add("KeypadComma", "KeypadComma", {"keypadcomma", "keypad,"}, 95, 129);
    // The X11 code must equal caps_lock_keycode in the key event listener, which handles this key
    // as a toggle.
    b.add("CapsLock", "CapsLock", {"capslock", "caps"}, 57, 66);
    b.add("ScrollLock", "ScrollLock", {"scrolllock", "scroll"}, no_keycode, 78);
    b.add("NumLock", "NumLock", {"numlock"}, no_keycode, 77);
    b.add("PrintScreen", "PrintScreen", {"printscreen", "prtsc", "sysrq"}, no_keycode, 107);
    b.add("ContextMenu", "ContextMenu", {"contextmenu", "menu", "apps", "application"}, 110, 135);
    b.add("Dictation", "Dictation", {"dictation", "voice", "globe"}, 176, 0);
    // Mouse buttons have no keycode in either column. The names count right as 2 and middle as 3,
    // whereas X11 numbers middle 2 and right 3.
    b.add("MouseLeft", "MouseLeft", {"mouseleft", "mouse1", "leftclick", "lmb"}, no_keycode, 0);
    b.add("MouseRight", "MouseRight", {"mouseright", "mouse2", "rightclick", "rmb"}, no_keycode, 0);
    b.add("MouseMiddle", "MouseMiddle", {"mousemiddle", "mouse3", "middleclick", "mmb"}, no_keycode, 0);
    b.add("MouseX1", "MouseX1", {"mousex1", "mouse4", "xbutton1", "back"}, no_keycode, 0);
    b.add("MouseX2", "MouseX2", {"mousex2", "mouse5", "xbutton2", "forward"}, no_keycode, 0);
    // Catches a missing row, but not two rows in the wrong order.
    assert(b.next == key_count);
    return b.rows;
}

} // namespace

const std::array<KeyInfo, key_count> & key_table() {
    // Initialised once, even if several threads make the first call together; the reference stays
    // valid until the program exits.
    static const std::array<KeyInfo, key_count> table = build();
    return table;
}

const KeyInfo & key_info(Key key) {
    // The index is not checked, so key must be one of the enum's own values.
    return key_table()[static_cast<std::size_t>(key)];
}

} // namespace hotkeys
