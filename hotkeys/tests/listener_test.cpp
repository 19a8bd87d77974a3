// The key listener and the hotkey manager on a real X server with a window manager, keys typed by
// xdotool into a client window that has the focus.
#include "hotkeys/hotkey_manager.h"
#include "hotkeys/key_event_listener.h"
#include "x_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace hotkeys {
namespace {

using M = Modifiers;
using testing::ClientKey;
using testing::ClientWindow;
using testing::eventually;
using testing::FakeInput;
using testing::xdotool;

using namespace testing::keycodes;

// Polls until at least the wanted number of events has come or the wait runs out, and returns
// whatever arrived. A time-out is not reported here: the caller's comparison then shows which
// events are missing.
std::vector<KeyEvent> collect(const KeyEventListener & listener, std::size_t count) {
    std::vector<KeyEvent> events;
    eventually([&] {
        while (auto event = listener.try_recv())
            events.push_back(*event);
        return events.size() >= count;
    });
    return events;
}

bool has_key(const std::vector<ClientKey> & keys, std::uint8_t keycode) {
    return std::any_of(keys.begin(), keys.end(), [&](auto & k) { return k.keycode == keycode; });
}

// A modifier event carries the state after the change and, in its last field, the bit that
// changed. That is why the final release has empty modifiers but still names OPT_RIGHT. Key events
// leave the last field empty and carry the modifiers held at the time.
TEST(KeyListener, ReportsModifierSidesAndKeysAndLetsThemThrough) {
    ClientWindow client;
    ASSERT_TRUE(client.focused());
    auto listener = KeyEventListener::create();
    ASSERT_TRUE(listener) << listener.error().message();
    ASSERT_TRUE(FakeInput().down(right_alt).tap(space).up(right_alt).send());
    auto events = collect(*listener, 4);
    std::vector<KeyEvent> want = {
        {Modifiers{M::OPT_RIGHT}, std::nullopt, true, Modifiers{M::OPT_RIGHT}},
        {Modifiers{M::OPT_RIGHT}, Key::Space, true, std::nullopt},
        {Modifiers{M::OPT_RIGHT}, Key::Space, false, std::nullopt},
        {Modifiers{}, std::nullopt, false, Modifiers{M::OPT_RIGHT}},
    };
    EXPECT_EQ(events, want);
    // The listener only observes, so the focused client has to receive all four events as well.
    EXPECT_TRUE(eventually([&] { return client.keys().size() == 4; }));
    std::vector<ClientKey> typed = {{right_alt, true}, {space, true}, {space, false}, {right_alt, false}};
    EXPECT_EQ(client.keys(), typed);
}

TEST(KeyListener, MouseButtonsCountWithModifiersOrWhenTheyAreExtraButtons) {
    auto listener = KeyEventListener::create();
    ASSERT_TRUE(listener) << listener.error().message();
    // A plain left click and a scroll step give nothing; then Control with a click, a middle click.
    ASSERT_TRUE(
        FakeInput().click(1).click(4).down(left_ctrl).click(1).up(left_ctrl).click(2).click(8).send());
    // Two events each for Control, the click under Control, the middle click and button 8, which
    // is reported as MouseX1. The first two clicks add nothing.
    auto events = collect(*listener, 8);
    std::vector<KeyEvent> want = {
        {Modifiers{M::CTRL_LEFT}, std::nullopt, true, Modifiers{M::CTRL_LEFT}},
        {Modifiers{M::CTRL_LEFT}, Key::MouseLeft, true, std::nullopt},
        {Modifiers{M::CTRL_LEFT}, Key::MouseLeft, false, std::nullopt},
        {Modifiers{}, std::nullopt, false, Modifiers{M::CTRL_LEFT}},
        {Modifiers{}, Key::MouseMiddle, true, std::nullopt},
        {Modifiers{}, Key::MouseMiddle, false, std::nullopt},
        {Modifiers{}, Key::MouseX1, true, std::nullopt},
        {Modifiers{}, Key::MouseX1, false, std::nullopt},
    };
    EXPECT_EQ(events, want);
}

// Super goes down before the listener exists, so there is no event for that press, yet the Space
// events must carry CMD_RIGHT. Caps Lock reports the state of the lock and not of the key: the
// first tap turns it on and gives one press, the second turns it off and gives one release. With
// two events for Space and one for Super, that makes five.
TEST(KeyListener, KnowsModifiersHeldBeforeItStartedAndFollowsCapsLock) {
    ASSERT_TRUE(FakeInput().down(right_super).send());
    auto listener = KeyEventListener::create();
    ASSERT_TRUE(listener) << listener.error().message();
    ASSERT_TRUE(FakeInput().tap(space).up(right_super).tap(caps_lock).tap(caps_lock).send());
    auto events = collect(*listener, 5);
    std::vector<KeyEvent> want = {
        {Modifiers{M::CMD_RIGHT}, Key::Space, true, std::nullopt},
        {Modifiers{M::CMD_RIGHT}, Key::Space, false, std::nullopt},
        {Modifiers{}, std::nullopt, false, Modifiers{M::CMD_RIGHT}},
        {Modifiers{}, Key::CapsLock, true, std::nullopt}, // the lock turned on
        {Modifiers{}, Key::CapsLock, false, std::nullopt},
    };
    EXPECT_EQ(events, want);
}

TEST(KeyListener, FailsWithoutAnXDisplay) {
    // Covers an empty display name and a display number at which no server is expected.
    for (const char * display : {"", ":4095"}) {
        setenv("DISPLAY", display, 1);
        auto listener = KeyEventListener::create();
        ASSERT_FALSE(listener) << display;
        EXPECT_EQ(listener.error().kind, HotkeyError::Kind::EventTapCreation);
        EXPECT_TRUE(listener.error().message().starts_with("Failed to create event tap: "))
            << listener.error().message();
    }
    // The variable stays unset for the rest of the process, so tests that need the server have to
    // run in another one.
    unsetenv("DISPLAY");
    auto manager = HotkeyManager::create();
    ASSERT_FALSE(manager);
    EXPECT_EQ(
        manager.error().message(),
        "Failed to create event tap: no X display (DISPLAY is not set; a Wayland session needs XWayland)");
}

// Reading takes an event out of the manager's queue, so the events are gathered here and later
// steps can still check them by index.
struct Seen {
    std::vector<HotkeyEvent> events;
    void drain(const HotkeyManager & manager) {
        while (auto event = manager.try_recv())
            events.push_back(*event);
    }
};

// One manager and one client go through several rounds in a row. Each bound round adds a press and
// a release to the same list, so the expected totals grow from 2 to 4 to 6.
TEST(HotkeyManager, BoundCombinationsReachTheManagerAndNotTheClient) {
    ClientWindow client;
    ASSERT_TRUE(client.focused());
    auto manager = HotkeyManager::create();
    ASSERT_TRUE(manager) << manager.error().message();
    auto chord = (*manager)->register_hotkey(*parse_hotkey("ctrl+shift+space"));
    auto alone = (*manager)->register_hotkey(*parse_hotkey("option_right"));
    ASSERT_TRUE(chord && alone);
    EXPECT_EQ(*chord, 0u);
    EXPECT_EQ(*alone, 1u);
    Seen seen;
    // The number is the total since the start of the test, not the number of new events.
    auto wait_for = [&](std::size_t n) {
        return eventually([&] {
            seen.drain(**manager);
            return seen.events.size() >= n;
        });
    };

    // Held for a while, so the server repeats the key: still one press and one release.
    ASSERT_TRUE(xdotool({"keydown", "ctrl+shift+space", "sleep", "0.8", "keyup", "ctrl+shift+space"}));
    ASSERT_TRUE(wait_for(2));
    EXPECT_EQ(seen.events, (std::vector<HotkeyEvent>{{0, HotkeyState::Pressed}, {0, HotkeyState::Released}}));

    // A hotkey made of a modifier alone fires on a plain tap of that modifier.
    ASSERT_TRUE(FakeInput().tap(right_alt).send());
    ASSERT_TRUE(wait_for(4));
    EXPECT_EQ(seen.events[2], (HotkeyEvent{1, HotkeyState::Pressed}));
    EXPECT_EQ(seen.events[3], (HotkeyEvent{1, HotkeyState::Released}));

    // With Caps Lock on, the grab still takes the chord.
    ASSERT_TRUE(FakeInput()
                    .tap(caps_lock)
                    .down(right_ctrl)
                    .down(right_shift)
                    .tap(space)
                    .up(right_shift)
                    .up(right_ctrl)
                    .tap(caps_lock)
                    .send());
    // The right-hand keys satisfy a chord bound without sides. The second Caps Lock tap has turned
    // the lock off again, so the steps below start without it.
    ASSERT_TRUE(wait_for(6));
    EXPECT_EQ(seen.events[4], (HotkeyEvent{0, HotkeyState::Pressed}));
    EXPECT_EQ(seen.events[5], (HotkeyEvent{0, HotkeyState::Released}));

    // An unbound key, and the bound key with other modifiers, reach the client.
    ASSERT_TRUE(FakeInput().tap(letter_a).down(left_ctrl).tap(space).up(left_ctrl).send());
    // Waits for the client, because the manager should have nothing to report for these keys.
    ASSERT_TRUE(
        eventually([&] { return has_key(client.keys(), letter_a) && has_key(client.keys(), space); }));
    seen.drain(**manager);
    EXPECT_EQ(seen.events.size(), 6u);
    auto keys = client.keys();
    // A modifier bound by itself is withheld from the client, while modifiers that are only part
    // of a chord pass through; only the Space of the chord is kept back.
    EXPECT_FALSE(has_key(keys, right_alt));
    EXPECT_EQ(std::count(keys.begin(), keys.end(), ClientKey{space, true}), 1); // only the Control+Space
    EXPECT_TRUE(has_key(keys, left_ctrl) && has_key(keys, right_ctrl) && has_key(keys, left_shift));
}

// The modifier mask of an X grab has one bit for Control and none for its side, so the grab for
// the left one also catches A under the right one. The manager has to notice the wrong side and
// let the client have the key.
TEST(HotkeyManager, SideBoundChordIsHandedOnWhenTheOtherSideIsHeld) {
    ClientWindow client;
    ASSERT_TRUE(client.focused());
    auto manager = HotkeyManager::create();
    ASSERT_TRUE(manager) << manager.error().message();
    ASSERT_TRUE((*manager)->register_hotkey(*parse_hotkey("ctrl_left+a")));
    ASSERT_TRUE(FakeInput().down(right_ctrl).tap(letter_a).up(right_ctrl).send());
    ASSERT_TRUE(eventually([&] { return has_key(client.keys(), letter_a); }));
    // The client already has the letter here, and no hotkey event may have come with it.
    EXPECT_FALSE((*manager)->try_recv());
    ASSERT_TRUE(FakeInput().down(left_ctrl).tap(letter_a).up(left_ctrl).send());
    std::optional<HotkeyEvent> event;
    // The event is stored inside the condition because a successful read removes it from the
    // queue.
    ASSERT_TRUE(eventually([&] { return (event = (*manager)->try_recv()).has_value(); }));
    EXPECT_EQ(event->state, HotkeyState::Pressed);
    auto keys = client.keys();
    // The one press is from the round with the right Control; the second was withheld.
    EXPECT_EQ(std::count(keys.begin(), keys.end(), ClientKey{letter_a, true}), 1);
}

// Two hotkeys are duplicates when their parsed values are equal, whatever the spelling: "cmd" and
// "command" clash. Overlap is allowed, so "cmd_left+space" can be registered next to "cmd+space"
// although left Command satisfies both.
TEST(HotkeyManager, RegistrationRules) {
    auto manager = HotkeyManager::create();
    ASSERT_TRUE(manager) << manager.error().message();
    auto & m = **manager;
    auto first = m.register_hotkey(*parse_hotkey("cmd+space"));
    ASSERT_TRUE(first);
    auto again = m.register_hotkey(*parse_hotkey("command+space"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "Hotkey already registered: Cmd+Space (id: HotkeyId(0))");
    auto left = m.register_hotkey(*parse_hotkey("cmd_left+space"));
    ASSERT_TRUE(left);
    // The refused duplicate has used up no identifier.
    EXPECT_EQ(*left, 1u);
    // Fn combinations are refused on this platform, although their text parses.
    auto fn = m.register_hotkey(*parse_hotkey("fn+f5"));
    ASSERT_FALSE(fn);
    EXPECT_EQ(fn.error().kind, HotkeyError::Kind::Platform);
    ASSERT_TRUE(m.unregister(*first));
    auto twice = m.unregister(*first);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message(), "Hotkey with id HotkeyId(0) not found");
    // A freed combination can be registered again, and the refused Fn hotkey has not used a number
    // either.
    auto next = m.register_hotkey(*parse_hotkey("cmd+space"));
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, 2u); // identifiers are not reused
}

TEST(HotkeyManager, UnregisteredKeysReachTheClientAgain) {
    ClientWindow client;
    ASSERT_TRUE(client.focused());
    auto manager = HotkeyManager::create();
    ASSERT_TRUE(manager);
    auto id = (*manager)->register_hotkey(*parse_hotkey("f7"));
    ASSERT_TRUE(id);
    ASSERT_TRUE(FakeInput().tap(f7).send());
    std::optional<HotkeyEvent> event;
    // Waits for the press before unregistering, so that the first tap is handled while the binding
    // still exists.
    ASSERT_TRUE(eventually([&] { return (event = (*manager)->try_recv()).has_value(); }));
    ASSERT_TRUE((*manager)->unregister(*id));
    // Sent right after unregister returns, so the key must already be free by then.
    ASSERT_TRUE(FakeInput().tap(f7).send());
    ASSERT_TRUE(eventually([&] { return has_key(client.keys(), f7); }));
    // Exactly one press and release: the first tap never reached the client.
    EXPECT_EQ(client.keys(), (std::vector<ClientKey>{{f7, true}, {f7, false}}));
}

// The keys typed to choose a combination may still be on their way to the manager when it is
// registered (a busy machine): they were not withheld from the client, so they must not press it.
TEST(HotkeyManager, KeysTypedBeforeTheRegistrationDoNotPressIt) {
    ClientWindow client;
    ASSERT_TRUE(client.focused());
    auto manager = HotkeyManager::create();
    ASSERT_TRUE(manager) << manager.error().message();
    // A backlog of other keys holds the chord in the listener's queue when the registration comes.
    FakeInput typed;
    // 400 taps put 800 key events ahead of the chord.
    for (int i = 0; i < 400; ++i)
        typed.tap(f7);
    ASSERT_TRUE(typed.down(left_ctrl).tap(letter_a).up(left_ctrl).send());
    auto id = (*manager)->register_hotkey(*parse_hotkey("ctrl_left+a"));
    ASSERT_TRUE(id);
    // Sent as soon as the registration returns, so the grab must be in force by that time and this
    // chord must count.
    ASSERT_TRUE(FakeInput().down(left_ctrl).tap(letter_a).up(left_ctrl).send());
    Seen seen;
    ASSERT_TRUE(eventually([&] {
        seen.drain(**manager);
        return seen.events.size() >= 2;
    }));
    // The wait above ends at two events. The pause gives surplus ones from the first chord time to
    // arrive, and the exact comparison below would then fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    seen.drain(**manager);
    EXPECT_EQ(seen.events,
              (std::vector<HotkeyEvent>{{*id, HotkeyState::Pressed}, {*id, HotkeyState::Released}}));
    // The client had the first chord and not the second.
    auto keys = client.keys();
    EXPECT_EQ(std::count(keys.begin(), keys.end(), ClientKey{letter_a, true}), 1);
}

} // namespace
} // namespace hotkeys
