// Press and release detection of the hotkey manager, fed with raw records as the listener makes them.
#include "hotkeys/hotkey_manager.h"
#include "hotkeys/x11_keys.h"
#include "x11_watch.h"

#include <gtest/gtest.h>

namespace hotkeys {
namespace {

using M = Modifiers;

// The modifiers are those held while the key goes down or up.
KeyEvent press(std::uint32_t mods, Key key) {
    return {Modifiers{mods}, key, true, std::nullopt};
}
KeyEvent release(std::uint32_t mods, Key key) {
    return {Modifiers{mods}, key, false, std::nullopt};
}
// Takes the state after the change and the bit that changed: letting go of left Command alone is
// modifier(0, M::CMD_LEFT, false).
KeyEvent modifier(std::uint32_t mods_after, std::uint32_t bit, bool down) {
    return {Modifiers{mods_after}, std::nullopt, down, Modifiers{bit}};
}

// Fills the manager's registry directly, with no X server, no grabs and no check for duplicates,
// so overlapping hotkeys can be set up freely.
struct Registry {
    HotkeyRegistry registry;
    HotkeyId add(std::uint32_t mods, std::optional<Key> key = std::nullopt) {
        auto id = registry.next_id++;
        registry.registered.emplace(id, Hotkey{Modifiers{mods}, key});
        return id;
    }
    // Passes stamp 0, and add() records no grab generation, so the age of a hotkey plays no part
    // in tests that use this.
    std::vector<HotkeyEvent> feed(const KeyEvent & event) { return match_key_event(registry, event, 0); }
};

HotkeyEvent pressed(HotkeyId id) {
    return {id, HotkeyState::Pressed};
}
HotkeyEvent released(HotkeyId id) {
    return {id, HotkeyState::Released};
}
using Events = std::vector<HotkeyEvent>;

// The press needs matching modifiers, the release only the key: Shift added in between must not
// leave the hotkey stuck down.
TEST(Matching, HeldKeyPressesOnceAndReleasesOnItsKey) {
    Registry r;
    auto id = r.add(M::CMD, Key::Space);
    EXPECT_EQ(r.feed(modifier(M::CMD_LEFT, M::CMD_LEFT, true)), Events{});
    EXPECT_EQ(r.feed(press(M::CMD_LEFT, Key::Space)), Events{pressed(id)});
    EXPECT_EQ(r.feed(press(M::CMD_LEFT, Key::Space)), Events{}); // auto-repeat
    EXPECT_EQ(r.feed(modifier(M::CMD_LEFT | M::SHIFT_LEFT, M::SHIFT_LEFT, true)), Events{});
    EXPECT_EQ(r.feed(release(M::CMD_LEFT | M::SHIFT_LEFT, Key::Space)), Events{released(id)});
}

TEST(Matching, ReleasingTheModifierFirstReleasesTheHotkey) {
    Registry r;
    auto id = r.add(M::CMD, Key::Space);
    r.feed(press(M::CMD_LEFT, Key::Space));
    // Command is no longer held, so the hotkey ends here, and the later release of Space must not
    // report it a second time.
    EXPECT_EQ(r.feed(modifier(0, M::CMD_LEFT, false)), Events{released(id)});
    EXPECT_EQ(r.feed(release(0, Key::Space)), Events{});
}

TEST(Matching, SidesAndEitherSide) {
    Registry r;
    auto either = r.add(M::CMD, Key::Space);
    auto left = r.add(M::CMD_LEFT, Key::Space);
    // One key press can fire several hotkeys, here expected in the order of their identifiers.
    EXPECT_EQ(r.feed(press(M::CMD_LEFT, Key::Space)), (Events{pressed(either), pressed(left)}));
    // Without this release the next press would count as a repeat of the held hotkey.
    r.feed(release(M::CMD_LEFT, Key::Space));
    EXPECT_EQ(r.feed(press(M::CMD_RIGHT, Key::Space)), Events{pressed(either)});
}

// Fires when the last missing modifier goes down, on whichever side, and ends when one of the
// needed ones goes up. Typing another key in between neither repeats nor ends it.
TEST(Matching, ModifiersOnlyHotkey) {
    Registry r;
    auto id = r.add(M::CTRL | M::OPT);
    EXPECT_EQ(r.feed(modifier(M::CTRL_LEFT, M::CTRL_LEFT, true)), Events{});
    EXPECT_EQ(r.feed(modifier(M::CTRL_LEFT | M::OPT_RIGHT, M::OPT_RIGHT, true)), Events{pressed(id)});
    EXPECT_EQ(r.feed(press(M::CTRL_LEFT | M::OPT_RIGHT, Key::A)), Events{});
    EXPECT_EQ(r.feed(release(M::CTRL_LEFT | M::OPT_RIGHT, Key::A)), Events{});
    EXPECT_EQ(r.feed(modifier(M::OPT_RIGHT, M::CTRL_LEFT, false)), Events{released(id)});
}

TEST(Matching, MouseAndCapsLock) {
    Registry r;
    auto ctrl_click = r.add(M::CTRL, Key::MouseLeft);
    auto middle = r.add(0, Key::MouseMiddle);
    auto caps = r.add(0, Key::CapsLock);
    EXPECT_EQ(r.feed(press(M::CTRL_LEFT, Key::MouseLeft)), Events{pressed(ctrl_click)});
    EXPECT_EQ(r.feed(release(M::CTRL_LEFT, Key::MouseLeft)), Events{released(ctrl_click)});
    EXPECT_EQ(r.feed(press(0, Key::MouseMiddle)), Events{pressed(middle)});
    EXPECT_EQ(r.feed(press(0, Key::CapsLock)), Events{pressed(caps)});
    EXPECT_EQ(r.feed(release(0, Key::CapsLock)), Events{released(caps)});
}

// Only the registration is erased while the hotkey is down, so the release must be checked against
// the hotkeys that still exist.
TEST(Matching, RemovedHotkeyGetsNoRelease) {
    Registry r;
    auto id = r.add(M::CTRL, Key::A);
    r.feed(press(M::CTRL_LEFT, Key::A));
    r.registry.registered.erase(id);
    EXPECT_EQ(r.feed(release(M::CTRL_LEFT, Key::A)), Events{});
}

TEST(Matching, KeysFromBeforeAHotkeysGrabDoNotPressIt) {
    Registry r;
    auto older = r.add(M::CTRL, Key::A);
    auto newer = r.add(M::CTRL_LEFT, Key::A);
    // A hotkey reacts to a press only if the event's stamp has reached its grab generation. Stamp
    // 1 fires the older one alone; stamp 2 fires both.
    r.registry.grab_generation = {{older, 1}, {newer, 2}};
    auto feed = [&](const KeyEvent & event, std::uint64_t stamp) {
        return match_key_event(r.registry, event, stamp);
    };
    EXPECT_EQ(feed(press(M::CTRL_LEFT, Key::A), 1), Events{pressed(older)});
    EXPECT_EQ(feed(release(M::CTRL_LEFT, Key::A), 1), Events{released(older)});
    EXPECT_EQ(feed(press(M::CTRL_LEFT, Key::A), 2), (Events{pressed(older), pressed(newer)}));
}

// No set at all blocks nothing. Otherwise modifiers follow the same side rules as matching, and an
// empty key asks about hotkeys made of modifiers only.
TEST(ShouldBlock, OnlyMatchingHotkeysOfTheSet) {
    BlockedHotkeys set;
    set.insert(Hotkey{Modifiers{M::CMD}, Key::Space});
    set.insert(Hotkey{Modifiers{M::CTRL | M::OPT}, std::nullopt});
    EXPECT_FALSE(should_block(nullptr, Modifiers{M::CMD_LEFT}, Key::Space));
    EXPECT_TRUE(should_block(&set, Modifiers{M::CMD_LEFT}, Key::Space));
    EXPECT_FALSE(should_block(&set, Modifiers{}, Key::Space));
    EXPECT_FALSE(should_block(&set, Modifiers{M::CMD_LEFT | M::SHIFT_LEFT}, Key::Space));
    EXPECT_TRUE(should_block(&set, Modifiers{M::CTRL_RIGHT | M::OPT_LEFT}, std::nullopt));
    EXPECT_FALSE(should_block(&set, Modifiers{M::CTRL_RIGHT}, std::nullopt));
}

TEST(KeyGrabs, EveryLockCombinationAndModifierOnlyKeys) {
    X11Masks masks; // Mod1 Alt, Mod4 Super, Mod2 Num Lock
    // An X grab matches the modifier state exactly, so each state of the locks needs its own.
    // Shift 0x01 and Control 0x04 give 0x05; Caps Lock adds 0x02 and Num Lock 0x10, hence 0x07,
    // 0x15 and 0x17.
    auto space = grabs_for(Hotkey{Modifiers{M::CTRL | M::SHIFT}, Key::Space}, masks);
    std::vector<KeyGrab> want = {{65, 0x05}, {65, 0x07}, {65, 0x15}, {65, 0x17}};
    EXPECT_EQ(space, want);
    // The modifier's own key is grabbed, without its own bit in the mask: X reports the state from
    // just before the press, when that bit is not yet set.
    auto right_alt = grabs_for(Hotkey{Modifiers{M::OPT_RIGHT}, std::nullopt}, masks);
    want = {{108, 0x00}, {108, 0x02}, {108, 0x10}, {108, 0x12}};
    EXPECT_EQ(right_alt, want);
    auto ctrl_alt = grabs_for(Hotkey{Modifiers{M::CTRL_LEFT | M::OPT}, std::nullopt}, masks);
    EXPECT_EQ(ctrl_alt.size(), 12u); // left Control with Alt held; either Alt with Control held
    // The entries come in blocks of four lock states per key, so indexes 0, 4 and 8 are the states
    // without locks. 0x08 is the Alt still required, 0x04 the Control.
    EXPECT_EQ(ctrl_alt[0], (KeyGrab{37, 0x08}));
    EXPECT_EQ(ctrl_alt[4], (KeyGrab{64, 0x04}));
    EXPECT_EQ(ctrl_alt[8], (KeyGrab{108, 0x04}));
    // Mouse buttons are not keys, so they get no key grab.
    EXPECT_TRUE(grabs_for(Hotkey{Modifiers{M::CTRL}, Key::MouseLeft}, masks).empty());
}

// The keys typed before a grab leave raw events that no core event takes; the same key pressed with
// the grab in the same millisecond must get its own answer, and its release (under the grab the
// server sends no raw one) must reach the handler.
TEST(RawKeyEvents, ACoreEventTakesTheNewestRawOneAndLeftoversAnswerForNothing) {
    constexpr std::uint32_t t = 5000;
    constexpr std::uint8_t a = 38, ctrl = 37;
    RawKeyEvents raw;
    EXPECT_EQ(raw.take(t, a, true), std::nullopt);
    for (int i = 0; i < 20; ++i) // more than it keeps
        raw.remember(t, 73, i % 2 == 0, false);
    raw.remember(t, ctrl, true, false);
    raw.remember(t, a, true, false);
    raw.remember(t, a, false, false);
    raw.remember(t, ctrl, false, false);
    raw.remember(t, ctrl, true, false);
    // The only entry remembered with true, so the answer shows which of the two presses of this
    // key was taken.
    raw.remember(t, a, true, true);
    // The time has to match exactly; one millisecond later finds nothing.
    EXPECT_EQ(raw.take(t + 1, a, true), std::nullopt);
    EXPECT_EQ(raw.take(t, a, true), true);
    // Taking an entry also retires the ones before it, so neither the older press nor the older
    // releases answer below.
    EXPECT_EQ(raw.take(t, a, true), std::nullopt);
    EXPECT_EQ(raw.take(t, a, false), std::nullopt);
    EXPECT_EQ(raw.take(t, ctrl, false), std::nullopt);
    // Remembered after the last take, so this release does answer, with its own false.
    raw.remember(t, ctrl, false, false);
    EXPECT_EQ(raw.take(t, ctrl, false), false);
}

// These X keycodes are the evdev codes plus 8: Space is 57 and becomes 65, A is 30 and becomes 38.
// Modifier keys such as 37, left Control, are no Key and have a bit instead.
TEST(X11Keys, PositionsOfTheEvdevKeyboard) {
    EXPECT_EQ(key_from_x11_keycode(65), Key::Space);
    EXPECT_EQ(key_from_x11_keycode(38), Key::A);
    EXPECT_EQ(key_from_x11_keycode(66), Key::CapsLock);
    EXPECT_EQ(key_from_x11_keycode(37), std::nullopt);
    EXPECT_EQ(modifier_bit_of_x11_keycode(108), M::OPT_RIGHT);
    // Zero means that the key has no position; real X keycodes start at 8.
    EXPECT_EQ(x11_keycode(Key::Dictation), 0);
    // Each code with a key must come back from that key, so two codes cannot share one. The
    // counter is an int because an 8-bit one would never reach 256.
    for (int code = 0; code < 256; ++code) {
        if (auto key = key_from_x11_keycode(static_cast<std::uint8_t>(code))) {
            EXPECT_EQ(x11_keycode(*key), code);
        }
    }
}

} // namespace
} // namespace hotkeys
