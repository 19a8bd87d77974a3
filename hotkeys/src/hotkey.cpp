/*
 * Turns text into hotkeys and back, and decides whether the modifiers held meet those a hotkey
 * asks for. parse_hotkey cuts the text at plus signs and looks each part up among the modifier
 * names, then among the key names; to_hotkey_string writes the storage form with names from the
 * same vocabulary, while the display and debug forms serve messages and logs. Key names and macOS
 * keycodes come from key_table. The lookup maps are built on first use and are only read
 * afterwards, so calls need no order and no lock.
 */
#include "hotkeys/hotkey.h"

#include "key_table.h"

#include <array>
#include <fmt/format.h>
#include <unordered_map>
#include <vector>

namespace hotkeys {

namespace {

using M = Modifiers;

struct Group {
    std::uint32_t left;
    std::uint32_t right;
};
// Fn is absent because it has a single bit and no sides; matches compares it separately.
constexpr std::array<Group, 4> groups = {Group{M::CMD_LEFT, M::CMD_RIGHT},
                                         {M::SHIFT_LEFT, M::SHIFT_RIGHT},
                                         {M::CTRL_LEFT, M::CTRL_RIGHT},
                                         {M::OPT_LEFT, M::OPT_RIGHT}};

// A group the hotkey does not name must be fully up, and a group with both bits accepts either key
// or both. With one side bit only that side counts and the other is ignored: CTRL_LEFT (0x4) is
// met by 0x84, where both Ctrl keys are down, but not by 0x80.
bool group_holds(std::uint32_t required, std::uint32_t current, Group g) {
    bool left = required & g.left, right = required & g.right;
    if (!left && !right)
        return (current & (g.left | g.right)) == 0;
    if (left && right)
        return (current & (g.left | g.right)) != 0;
    return (current & (left ? g.left : g.right)) != 0;
}

// Changes ASCII letters only, whatever the locale, so the bytes of a multi-byte UTF-8 character
// pass through untouched.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto & c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The length of the white-space character at the start (or 0), by Unicode's White_Space property.
std::size_t space_at(std::string_view s, std::size_t i) {
    // The cast matters where char is signed: a byte such as 0xC2 would otherwise be negative and
    // equal none of the constants below. Each test checks `left` before it reads further bytes,
    // which keeps a cut-off sequence at the end from being read past.
    auto u = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    std::size_t left = s.size() - i;
    unsigned char c = u(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D))
        return 1;
    if (left >= 2 && c == 0xC2 && (u(1) == 0x85 || u(1) == 0xA0))
        return 2;
    if (left >= 3 && c == 0xE1 && u(1) == 0x9A && u(2) == 0x80)
        return 3;
    if (left >= 3 && c == 0xE2 && u(1) == 0x80 &&
        ((u(2) >= 0x80 && u(2) <= 0x8A) || u(2) == 0xA8 || u(2) == 0xA9 || u(2) == 0xAF))
        return 3;
    if (left >= 3 && c == 0xE2 && u(1) == 0x81 && u(2) == 0x9F)
        return 3;
    if (left >= 3 && c == 0xE3 && u(1) == 0x80 && u(2) == 0x80)
        return 3;
    return 0;
}

// The length of a white-space character that ends at `end` (or 0).
std::size_t space_before(std::string_view s, std::size_t end) {
    // White-space characters take one to three bytes here, so each length is tried backwards. The
    // match must be exactly `len` long, so that it ends at `end` and not earlier: for E3 80 80 the
    // lengths 1 and 2 start on a continuation byte and fail, and 3 fits.
    for (std::size_t len = 1; len <= 3 && len <= end; ++len)
        if (space_at(s, end - len) == len)
            return len;
    return 0;
}

std::string_view trim(std::string_view s) {
    std::size_t begin = 0, end = s.size();
    while (begin < end) {
        auto n = space_at(s.substr(0, end), begin);
        if (n == 0)
            break;
        begin += n;
    }
    while (end > begin) {
        auto n = space_before(s, end);
        if (n == 0)
            break;
        end -= n;
    }
    return s.substr(begin, end - begin);
}

// The names are stored in lower case, since parse_hotkey lowers a part before the lookup. A name
// without a side sets both bits of its group, which matches reads as either side: "super" gives
// 0x21, "super_left" 0x1.
const std::unordered_map<std::string, std::uint32_t> & modifier_names() {
    static const auto names = [] {
        std::unordered_map<std::string, std::uint32_t> m;
        m["fn"] = m["function"] = M::FN;
        for (auto name : {"cmd", "command", "super", "win", "windows", "meta"}) {
            std::string n = name;
            m[n] = M::CMD;
            m[n + "left"] = m[n + "_left"] = M::CMD_LEFT;
            m[n + "right"] = m[n + "_right"] = M::CMD_RIGHT;
        }
        m["lcmd"] = m["lcommand"] = M::CMD_LEFT;
        m["rcmd"] = m["rcommand"] = M::CMD_RIGHT;
        m["ctrl"] = m["control"] = M::CTRL;
        for (auto name : {"lctrl", "lcontrol", "ctrlleft", "ctrl_left", "controlleft", "control_left"})
            m[name] = M::CTRL_LEFT;
        for (auto name : {"rctrl", "rcontrol", "ctrlright", "ctrl_right", "controlright", "control_right"})
            m[name] = M::CTRL_RIGHT;
        m["shift"] = M::SHIFT;
        m["lshift"] = m["shiftleft"] = m["shift_left"] = M::SHIFT_LEFT;
        m["rshift"] = m["shiftright"] = m["shift_right"] = M::SHIFT_RIGHT;
        for (auto name : {"opt", "option", "alt"}) {
            std::string n = name;
            m[n] = M::OPT;
            m[n + "left"] = m[n + "_left"] = M::OPT_LEFT;
            m[n + "right"] = m[n + "_right"] = M::OPT_RIGHT;
        }
        m["lopt"] = m["loption"] = m["lalt"] = M::OPT_LEFT;
        m["ropt"] = m["roption"] = m["ralt"] = m["altgr"] = M::OPT_RIGHT;
        return m;
    }();
    return names;
}

const std::unordered_map<std::string, Key> & key_names() {
    static const auto names = [] {
        std::unordered_map<std::string, Key> m;
        for (auto & row : key_table())
            for (auto & name : row.names)
                m.emplace(name, row.key);
        return m;
    }();
    return names;
}

// `storage` must be a name that modifier_names knows, alone and with "_left" and "_right" added,
// or the storage form could not be parsed back. `display` takes "Left" and "Right" instead.
struct GroupNames {
    std::uint32_t left;
    std::uint32_t right;
    const char * display;
    const char * storage;
};
// Control, Option, Shift, Command: the order of every text form.
constexpr std::array<GroupNames, 4> text_order = {GroupNames{M::CTRL_LEFT, M::CTRL_RIGHT, "Ctrl", "ctrl"},
                                                  {M::OPT_LEFT, M::OPT_RIGHT, "Opt", "option"},
                                                  {M::SHIFT_LEFT, M::SHIFT_RIGHT, "Shift", "shift"},
                                                  {M::CMD_LEFT, M::CMD_RIGHT, "Cmd", "command"}};

std::string join(const std::vector<std::string> & parts, std::string_view separator) {
    std::string out;
    for (auto & part : parts) {
        if (!out.empty())
            out.append(separator);
        out.append(part);
    }
    return out;
}

} // namespace

bool Modifiers::matches(Modifiers required, Modifiers current) {
    for (auto g : groups)
        if (!group_holds(required.bits, current.bits, g))
            return false;
    // Fn must agree in both directions: a held Fn also rules out a hotkey that does not ask for
    // it.
    return (required.bits & FN) == (current.bits & FN);
}

std::string HotkeyError::message() const {
    switch (kind) {
    case Kind::Io:
        return "IO error: " + detail;
    case Kind::AccessibilityNotGranted:
        return "Accessibility permission not granted. Please enable it in System Settings > Privacy & "
               "Security > Accessibility";
    case Kind::EventTapCreation:
        return "Failed to create event tap: " + detail;
    case Kind::RunLoopSource:
        return "Failed to create run loop source";
    case Kind::HotkeyNotFound:
        return "Hotkey with id " + debug_id(id) + " not found";
    case Kind::AlreadyRegistered:
        return "Hotkey already registered: " + detail;
    case Kind::EventLoopNotRunning:
        return "Event loop not running";
    case Kind::Timeout:
        return "Operation timed out";
    case Kind::RecordingFailed:
        return "Failed to start recording";
    case Kind::Platform:
        return "Platform error: " + detail;
    case Kind::EmptyHotkey:
        return "Hotkey cannot be empty (must have at least a key or modifiers)";
    case Kind::InvalidFormat:
        return "Invalid hotkey format: " + detail;
    case Kind::UnknownKey:
        return "Unknown key: " + detail;
    case Kind::UnknownModifier:
        return "Unknown modifier: " + detail;
    case Kind::MutexPoisoned:
        return "Internal error: Mutex poisoned";
    }
    return {};
}

// Parts may come in any order, and modifiers add up, so a repeated one changes nothing.
// "ctrl+shift_left" gives 0x84 | 0x2 = 0x86 and no key, which is a valid hotkey of modifiers
// alone.
std::expected<Hotkey, HotkeyError> parse_hotkey(std::string_view text) {
    auto whole = trim(text);
    if (whole.empty())
        return std::unexpected(HotkeyError{HotkeyError::Kind::EmptyHotkey, {}});
    Hotkey hotkey;
    std::size_t start = 0;
    // `<=` together with the step to size() + 1 gives the text after the last plus sign its own
    // turn, even when it is empty. For "a+" the second round starts at 2, the size, finds an empty
    // part and moves on to 3, which ends the loop.
    while (start <= whole.size()) {
        auto plus = whole.find('+', start);
        auto part =
            whole.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
        start = plus == std::string_view::npos ? whole.size() + 1 : plus + 1;
        // Empty parts count for nothing, so "ctrl++a" reads like "ctrl+a".
        if (part.empty())
            continue;
        auto modifier = modifier_names().find(ascii_lower(part));
        if (modifier != modifier_names().end()) {
            hotkey.modifiers.bits |= modifier->second;
            continue;
        }
        // Tested before the name is looked up, so a second part that is no modifier is reported as
        // InvalidFormat even if it names no key at all. Repeating the same key is refused too.
        if (hotkey.key)
            return std::unexpected(HotkeyError{HotkeyError::Kind::InvalidFormat,
                                               "Multiple keys specified: already have a key, found '" +
                                                   std::string(part) + "'"});
        auto name = trim(part);
        auto key = key_names().find(ascii_lower(name));
        if (key == key_names().end())
            return std::unexpected(HotkeyError{HotkeyError::Kind::UnknownKey, std::string(name)});
        hotkey.key = key->second;
    }
    // Text made up of plus signs alone gets past the first emptiness check and ends here.
    if (hotkey.modifiers.empty() && !hotkey.key)
        return std::unexpected(HotkeyError{HotkeyError::Kind::EmptyHotkey, {}});
    return hotkey;
}

// A group with both bits shows its plain name, one side adds the side: 0x86 becomes
// "Ctrl+ShiftLeft". Fn comes last, and no modifiers give an empty string.
std::string display(Modifiers modifiers) {
    std::vector<std::string> names;
    for (auto & g : text_order) {
        bool left = modifiers.bits & g.left, right = modifiers.bits & g.right;
        if (left && right)
            names.emplace_back(g.display);
        else if (left)
            names.push_back(std::string(g.display) + "Left");
        else if (right)
            names.push_back(std::string(g.display) + "Right");
    }
    if (modifiers.bits & M::FN)
        names.emplace_back("Fn");
    return join(names, "+");
}

std::string_view display(Key key) {
    return key_info(key).display;
}

std::string display(const Hotkey & hotkey) {
    if (hotkey.modifiers.empty() && !hotkey.key)
        return "(none)";
    if (!hotkey.key)
        return display(hotkey.modifiers);
    if (hotkey.modifiers.empty())
        return std::string(display(*hotkey.key));
    return display(hotkey.modifiers) + "+" + std::string(display(*hotkey.key));
}

// For 0x86 and no key this gives "ctrl+shift_left". A hotkey with neither modifiers nor key gives
// an empty string, which parse_hotkey refuses. The key is written as its display name in lower
// case, so the key table has to list that spelling among the key's names for the text to read
// back.
std::string Hotkey::to_hotkey_string() const {
    std::vector<std::string> names;
    for (auto & g : text_order) {
        bool left = modifiers.bits & g.left, right = modifiers.bits & g.right;
        if (left && right)
            names.emplace_back(g.storage);
        else if (left)
            names.push_back(std::string(g.storage) + "_left");
        else if (right)
            names.push_back(std::string(g.storage) + "_right");
    }
    if (modifiers.bits & M::FN)
        names.emplace_back("fn");
    auto text = join(names, "+");
    if (key) {
        if (!text.empty())
            text += "+";
        text += ascii_lower(display(*key));
    }
    return text;
}

std::string debug(Modifiers modifiers) {
    static constexpr std::pair<const char *, std::uint32_t> flags[] = {{"CMD_LEFT", M::CMD_LEFT},
                                                                       {"SHIFT_LEFT", M::SHIFT_LEFT},
                                                                       {"CTRL_LEFT", M::CTRL_LEFT},
                                                                       {"OPT_LEFT", M::OPT_LEFT},
                                                                       {"FN", M::FN},
                                                                       {"CMD_RIGHT", M::CMD_RIGHT},
                                                                       {"SHIFT_RIGHT", M::SHIFT_RIGHT},
                                                                       {"CTRL_RIGHT", M::CTRL_RIGHT},
                                                                       {"OPT_RIGHT", M::OPT_RIGHT},
                                                                       {"CMD", M::CMD},
                                                                       {"SHIFT", M::SHIFT},
                                                                       {"CTRL", M::CTRL},
                                                                       {"OPT", M::OPT}};
    std::vector<std::string> names;
    std::uint32_t covered = 0;
    // `covered` collects the bits already named, so a flag that would add nothing is passed over:
    // 0x84 prints as CTRL_LEFT | CTRL_RIGHT, without CTRL.
    for (auto [name, value] : flags) {
        if ((modifiers.bits & value) != value || (covered & value) == value)
            continue;
        names.emplace_back(name);
        covered |= value;
    }
    std::uint32_t rest = modifiers.bits & ~covered;
    // Bits without a name appear in hex, so 0x204 prints as CTRL_LEFT | 0x200. An empty set has no
    // names either and prints as 0x0 instead of blank brackets.
    if (rest != 0 || names.empty())
        names.push_back(fmt::format("{:#x}", rest));
    return "Modifiers(" + join(names, " | ") + ")";
}

std::string_view debug(Key key) {
    return key_info(key).variant;
}

std::string debug(const Hotkey & hotkey) {
    auto key = hotkey.key ? "Some(" + std::string(debug(*hotkey.key)) + ")" : std::string("None");
    return "Hotkey { modifiers: " + debug(hotkey.modifiers) + ", key: " + key + " }";
}

std::string debug_id(HotkeyId id) {
    return "HotkeyId(" + std::to_string(id) + ")";
}

// Inverts the key table into an array indexed by keycode, 0 to 176. no_key (255) marks the gaps
// and cannot be mistaken for a key, whose values end at 125. Rows with a keycode outside the array
// are left out, and a keycode outside it or in a gap gives none.
std::optional<Key> key_from_keycode(std::uint16_t keycode) {
    static const auto map = [] {
        std::array<std::uint8_t, 177> m;
        m.fill(no_key);
        for (auto & row : key_table())
            if (row.mac_keycode < m.size())
                m[row.mac_keycode] = static_cast<std::uint8_t>(row.key);
        return m;
    }();
    if (keycode >= map.size() || map[keycode] == no_key)
        return std::nullopt;
    return static_cast<Key>(map[keycode]);
}

} // namespace hotkeys
