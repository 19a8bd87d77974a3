// The synthesiser against a real X server: text typed into a GTK entry in several layouts, the keymap
// left as it was, and no key left held.
#include "key_synthesizer/key_synthesizer.h"
#include "text_input_source/keyboard_layout.h"

#include "desktop/entry_client.h"

#include <gtest/gtest.h>

// After gtest: Xlib's macros (None, Bool) would clash with its names.
#include <X11/Xlib.h>

namespace {

using key_synthesizer::Direction;
using key_synthesizer::Key;

// Mixes characters that the tested layouts treat differently: plain and accented letters, a dash,
// and digits and a slash that need Shift on the French layout. The two Chinese characters are on
// none of these layouts, so they go through remapped spare keycodes.
constexpr const char * sentence = "naïve café 你好 — 1/2";

// Keycodes the X server reports as down.
std::vector<int> held_keys() {
    std::vector<int> held;
    Display * display = XOpenDisplay(nullptr);
    // An unopened display gives -1 rather than an empty list, so a comparison with "no keys held"
    // fails instead of passing by accident.
    if (!display)
        return {-1};
    // The server's answer is a 256-bit map in which byte n covers keycodes 8n to 8n+7: keycode 50
    // is bit 2 of keys[6].
    char keys[32] = {};
    XQueryKeymap(display, keys);
    XCloseDisplay(display);
    for (int code = 0; code < 256; ++code)
        if (keys[code / 8] & (1 << (code % 8)))
            held.push_back(code);
    return held;
}

// What every key gives without and with Shift.
std::vector<std::optional<char32_t>> keymap_snapshot() {
    auto layout = text_input_source::current_keyboard_layout();
    std::vector<std::optional<char32_t>> snapshot;
    // An unreadable layout gives an empty snapshot, which the caller has to reject before
    // comparing, since two empty snapshots would be equal.
    if (!layout)
        return snapshot;
    // The order is fixed, two entries for each of the 248 keycodes, so two snapshots can be
    // compared with ==.
    for (unsigned code = 8; code <= 255; ++code)
        for (unsigned modifiers : {0u, text_input_source::shift_modifier})
            snapshot.push_back((*layout)->translate(std::uint16_t(code), modifiers));
    return snapshot;
}

class TypingInLayouts : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(TypingInLayouts, TypesTheSentenceExactlyAndPutsTheKeymapBack) {
    auto args = GetParam();
    // The parameter holds the arguments only, so the last case runs "setxkbmap us -variant
    // dvorak". This must come before the snapshot, which would otherwise describe the previous
    // layout.
    args.insert(args.begin(), "setxkbmap");
    ASSERT_TRUE(test_desktop::command_output(args));
    const auto before = keymap_snapshot();
    ASSERT_FALSE(before.empty());

    test_desktop::EntryClient client;
    ASSERT_TRUE(client.wait_focused());
    auto synthesizer = key_synthesizer::open_x11_synthesizer();
    ASSERT_TRUE(synthesizer) << synthesizer.error();
    ASSERT_TRUE((*synthesizer)->text(sentence));
    EXPECT_EQ(client.settled_text(), sentence);
    EXPECT_EQ(held_keys(), std::vector<int>{});

    // The spare keycodes are put back after their grace period.
    bool restored = false;
    // A hundred tries 100 ms apart allow at least ten seconds, against a default grace period of
    // 2000 ms. The synthesizer stays alive meanwhile, so this checks the background restore and
    // not the one in the destructor.
    for (int i = 0; i < 100 && !restored; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        restored = keymap_snapshot() == before;
    }
    EXPECT_TRUE(restored);
}

INSTANTIATE_TEST_SUITE_P(Layouts, TypingInLayouts,
                         testing::Values(std::vector<std::string>{"us"}, std::vector<std::string>{"de"},
                                         std::vector<std::string>{"fr"},
                                         std::vector<std::string>{"us", "-variant", "dvorak"}),
                         [](const auto & info) {
                             // GoogleTest allows only letters, digits and underscores here, so the
                             // part with a leading dash is dropped and the last case is named
                             // usdvorak.
                             std::string name;
                             for (auto & part : info.param)
                                 if (part[0] != '-')
                                     name += part;
                             return name;
                         });

TEST(Typing, CapsLockOnDoesNotChangeTheCase) {
    // The click toggles the lock in the server itself, where text() reads it. With the lock on,
    // "N" is typed without Shift and "a" with it.
    ASSERT_TRUE(test_desktop::command_output({"xdotool", "key", "Caps_Lock"}));
    test_desktop::EntryClient client;
    ASSERT_TRUE(client.wait_focused());
    auto synthesizer = key_synthesizer::open_x11_synthesizer();
    ASSERT_TRUE(synthesizer) << synthesizer.error();
    ASSERT_TRUE((*synthesizer)->text("Naïve Café"));
    EXPECT_EQ(client.settled_text(), "Naïve Café");
}

TEST(Typing, LinesBecomeReturnKeysAndEmptyTextTypesNothing) {
    test_desktop::EntryClient client;
    ASSERT_TRUE(client.wait_focused());
    auto synthesizer = key_synthesizer::open_x11_synthesizer();
    ASSERT_TRUE(synthesizer) << synthesizer.error();
    ASSERT_TRUE((*synthesizer)->text(""));
    ASSERT_TRUE((*synthesizer)->text("first\r\n"));
    // The "\r\n" pair must count as one Return. The entry's content at that moment is exactly
    // "first", which also shows that the empty text before it typed nothing.
    auto activated = client.wait_for([](const nlohmann::json & r) { return r.contains("activate"); });
    ASSERT_TRUE(activated);
    EXPECT_EQ((*activated)["activate"], "first");
}

TEST(Typing, InvalidUtf8IsRefusedBeforeAnyKey) {
    auto synthesizer = key_synthesizer::open_x11_synthesizer();
    ASSERT_TRUE(synthesizer) << synthesizer.error();
    // 0xff matches no UTF-8 lead byte. The whole text is decoded before typing starts, so the
    // valid "ab" in front is not typed either.
    auto typed = (*synthesizer)->text("ab\xff");
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error(), "the text is not valid UTF-8");
}

TEST(Keys, DroppingTheSynthesizerReleasesWhatItHolds) {
    auto synthesizer = key_synthesizer::open_x11_synthesizer();
    ASSERT_TRUE(synthesizer) << synthesizer.error();
    ASSERT_TRUE((*synthesizer)->key(Key::shift, Direction::press));
    ASSERT_TRUE((*synthesizer)->key(Key::control, Direction::press));
    // held_keys() asks over a connection of its own; it sees both keys because each request waits
    // for the server to process its events.
    EXPECT_EQ(held_keys().size(), 2u);
    // This resets the pointer inside the expected, which runs the destructor while the test goes
    // on.
    synthesizer->reset();
    EXPECT_EQ(held_keys(), std::vector<int>{});
}

TEST(Keys, ARawKeycodeOutsideTheKeyboardIsAnError) {
    auto synthesizer = key_synthesizer::open_x11_synthesizer();
    ASSERT_TRUE(synthesizer) << synthesizer.error();
    // 300 fits the 16-bit parameter but would become 44 as an 8-bit X11 keycode, so the range has
    // to be checked before the value is narrowed.
    auto sent = (*synthesizer)->raw(300, Direction::click);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "keycode 300 is outside the keyboard's range 8-255");
}

TEST(Opening, WithoutAnXDisplayItSaysWhy) {
    // A copy is needed, because the pointer from getenv may not outlive the unsetenv below.
    const std::string display = std::getenv("DISPLAY");
    unsetenv("DISPLAY");
    setenv("WAYLAND_DISPLAY", "wayland-0", 1);
    auto synthesizer = key_synthesizer::open_x11_synthesizer();
    // The environment is put back before the assertions, so a failing one cannot leave later tests
    // without a display.
    setenv("DISPLAY", display.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    ASSERT_FALSE(synthesizer);
    EXPECT_EQ(synthesizer.error(),
              "no X display: this Wayland session gives no XWayland access (DISPLAY is not set)");
}

} // namespace
