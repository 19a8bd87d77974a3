#pragma once
// The key library's vocabulary: modifier bits, keys, hotkeys, identifiers, errors, the hotkey parser and
// the text forms of a hotkey. Pure data and text; callable from any thread.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace hotkeys {

// Left and right keys apart; a group with both side bits set means either side.
struct Modifiers {
    std::uint32_t bits = 0;

    static constexpr std::uint32_t CMD_LEFT = 0x1;
    static constexpr std::uint32_t SHIFT_LEFT = 0x2;
    static constexpr std::uint32_t CTRL_LEFT = 0x4;
    static constexpr std::uint32_t OPT_LEFT = 0x8;
    static constexpr std::uint32_t FN = 0x10;
    static constexpr std::uint32_t CMD_RIGHT = 0x20;
    static constexpr std::uint32_t SHIFT_RIGHT = 0x40;
    static constexpr std::uint32_t CTRL_RIGHT = 0x80;
    static constexpr std::uint32_t OPT_RIGHT = 0x100;
    static constexpr std::uint32_t CMD = CMD_LEFT | CMD_RIGHT;
    static constexpr std::uint32_t SHIFT = SHIFT_LEFT | SHIFT_RIGHT;
    static constexpr std::uint32_t CTRL = CTRL_LEFT | CTRL_RIGHT;
    static constexpr std::uint32_t OPT = OPT_LEFT | OPT_RIGHT;

    bool empty() const { return bits == 0; }
    bool contains(std::uint32_t flags) const { return (bits & flags) == flags; }
    // Whether the modifiers held (`current`) meet the condition of a registered hotkey's modifiers.
    static bool matches(Modifiers required, Modifiers current);

    friend bool operator==(Modifiers, Modifiers) = default;
    friend Modifiers operator|(Modifiers a, Modifiers b) { return {a.bits | b.bits}; }
};

// The keys in their stored order (one byte each); 255 stands for no key in packed forms.
enum class Key : std::uint8_t {
    // clang-format off
    A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
    Num0, Num1, Num2, Num3, Num4, Num5, Num6, Num7, Num8, Num9,
    PlayPause, Stop, PrevTrack, NextTrack,
    F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
    F13, F14, F15, F16, F17, F18, F19, F20, F21, F22, F23, F24,
    Space, Return, Tab, Escape, Delete, ForwardDelete, Insert, Pause, Home, End, PageUp, PageDown,
    LeftArrow, RightArrow, UpArrow, DownArrow,
    Minus, Equal, LeftBracket, RightBracket, Backslash, Semicolon, Quote, Comma, Period, Slash, Grave,
    Section, JisYen, JisUnderscore, JisEisu, JisKana,
    Keypad0, Keypad1, Keypad2, Keypad3, Keypad4, Keypad5, Keypad6, Keypad7, Keypad8, Keypad9,
    KeypadDecimal, KeypadMultiply, KeypadPlus, KeypadClear, KeypadDivide, KeypadEnter, KeypadMinus,
    KeypadEquals, KeypadComma,
    CapsLock, ScrollLock, NumLock, PrintScreen, ContextMenu, Dictation,
    MouseLeft, MouseRight, MouseMiddle, MouseX1, MouseX2,
    // clang-format on
};
inline constexpr std::size_t key_count = 126;
inline constexpr std::uint8_t no_key = 255;

struct Hotkey {
    Modifiers modifiers;
    std::optional<Key> key;

    friend bool operator==(const Hotkey &, const Hotkey &) = default;
    // The lower-case storage form, which parse_hotkey reads back to an equal hotkey.
    std::string to_hotkey_string() const;
};

using HotkeyId = std::uint32_t;

struct HotkeyError {
    enum class Kind {
        Io,
        AccessibilityNotGranted,
        EventTapCreation,
        RunLoopSource,
        HotkeyNotFound,
        AlreadyRegistered,
        EventLoopNotRunning,
        Timeout,
        RecordingFailed,
        Platform,
        EmptyHotkey,
        InvalidFormat,
        UnknownKey,
        UnknownModifier,
        MutexPoisoned,
    };
    Kind kind;
    std::string detail; // the payload's text, where the kind has one
    HotkeyId id = 0;    // HotkeyNotFound

    std::string message() const;
    friend bool operator==(const HotkeyError &, const HotkeyError &) = default;
};

std::expected<Hotkey, HotkeyError> parse_hotkey(std::string_view text);

// Display forms, used in messages and logs.
std::string display(Modifiers modifiers);
std::string_view display(Key key);
std::string display(const Hotkey & hotkey);
// Debug forms, used inside log lines.
std::string debug(Modifiers modifiers);
std::string_view debug(Key key); // the variant name
std::string debug(const Hotkey & hotkey);
std::string debug_id(HotkeyId id);

// The key a macOS virtual keycode stands for (the keycode table of the key library).
std::optional<Key> key_from_keycode(std::uint16_t keycode);

} // namespace hotkeys

template <> struct std::hash<hotkeys::Hotkey> {
    std::size_t operator()(const hotkeys::Hotkey & hotkey) const noexcept {
        auto key = hotkey.key ? static_cast<std::uint32_t>(*hotkey.key) : hotkeys::no_key;
        return std::hash<std::uint64_t>()((std::uint64_t(hotkey.modifiers.bits) << 8) | key);
    }
};
