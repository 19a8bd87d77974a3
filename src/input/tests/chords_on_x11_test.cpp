// The paste chords through the real synthesiser into a GTK entry, in layouts that move the V key, and
// a chord that fails half-way leaving no key down on the X server.
#include "input/keyboard_simulation.h"

#include "desktop/entry_client.h"

#include <gtest/gtest.h>

// After gtest: Xlib's macros (None, Bool) would clash with its names.
#include <X11/Xlib.h>

namespace {

using namespace sonvera;

constexpr const char * sentence = "naïve café 你好 — 1/2";

// Reads the server's key state over a connection of its own, so it sees what the X server holds
// and not what the synthesiser believes it sent. Keycodes come back in ascending order. If the
// display cannot be opened the result is {-1}, which keeps a comparison with the empty list from
// passing by accident.
std::vector<int> held_keys() {
    std::vector<int> held;
    Display * display = XOpenDisplay(nullptr);
    if (!display)
        return {-1};
    char keys[32] = {};
    XQueryKeymap(display, keys);
    XCloseDisplay(display);
    // The key vector has one bit per keycode: keycode 55 is bit 7 of byte 6.
    for (int code = 0; code < 256; ++code)
        if (keys[code / 8] & (1 << (code % 8)))
            held.push_back(code);
    return held;
}

// Null means two things. Without `wrap` it says that the X synthesiser could not be opened. With
// `wrap` null is returned on success too, because the synthesiser has been handed to the caller,
// who must then test *wrap instead of the result.
std::shared_ptr<input::InputSimulatorState>
x11_state(std::unique_ptr<key_synthesizer::KeySynthesizer> * wrap = nullptr) {
    auto synthesizer = key_synthesizer::open_x11_synthesizer();
    if (!synthesizer)
        return nullptr;
    auto inner = std::move(*synthesizer);
    if (wrap) {
        (*wrap).swap(inner);
        return nullptr;
    }
    return std::make_shared<input::InputSimulatorState>(std::move(inner),
                                                        text_input_source::current_keyboard_layout);
}

struct ChordCase {
    std::vector<std::string> layout;
    settings::PasteMethod method;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the layout and method
// with it when a case fails.
void PrintTo(const ChordCase & c, std::ostream * out) {
    for (auto & part : c.layout)
        *out << part << ' ';
    *out << settings::debug_name(c.method);
}

class PasteChordInLayout : public testing::TestWithParam<ChordCase> {};

TEST_P(PasteChordInLayout, PastesTheClipboardIntoTheEntry) {
    auto layout = GetParam().layout;
    // Turns the parameter into a full command line, so {"us", "-variant", "dvorak"} runs as
    // setxkbmap us -variant dvorak. The layout stays set on the server after the test, which is
    // why each case sets its own.
    layout.insert(layout.begin(), "setxkbmap");
    ASSERT_TRUE(test_desktop::command_output(layout));
    ASSERT_TRUE(test_desktop::command_output({"xclip", "-i", "-selection", "clipboard"}, sentence, false));
    // The entry binds Control+V and Shift+Insert; a terminal's Control+Shift+V is played by the client.
    std::vector<std::string> options;
    if (GetParam().method == settings::PasteMethod::ctrl_shift_v)
        options = {"--slow-paste", "1"};
    test_desktop::EntryClient client(options);
    // Synthetic keys go to the window that has the focus, so the chord must wait for the entry to
    // get it.
    ASSERT_TRUE(client.wait_focused());
    auto state = x11_state();
    ASSERT_TRUE(state);
    ASSERT_TRUE(input::paste_via_clipboard([state] { return state; }, GetParam().method));
    EXPECT_EQ(client.settled_text(), sentence);
    EXPECT_EQ(held_keys(), std::vector<int>{});
}

INSTANTIATE_TEST_SUITE_P(
    Methods, PasteChordInLayout,
    testing::Values(ChordCase{{"us"}, settings::PasteMethod::ctrl_v},
                    ChordCase{{"us", "-variant", "dvorak"}, settings::PasteMethod::ctrl_v},
                    ChordCase{{"de"}, settings::PasteMethod::ctrl_v},
                    ChordCase{{"fr"}, settings::PasteMethod::ctrl_v},
                    ChordCase{{"us"}, settings::PasteMethod::shift_insert},
                    ChordCase{{"us", "-variant", "dvorak"}, settings::PasteMethod::ctrl_shift_v}),
    [](const auto & info) {
        // GoogleTest accepts only letters, digits and underscores in these names, so parts
        // starting with '-' are left out: the first Dvorak case begins with "usdvorak_".
        std::string name;
        for (auto & part : info.param.layout)
            if (part[0] != '-')
                name += part;
        return name + "_" + std::string(settings::debug_name(info.param.method));
    });

// The real synthesiser, refusing clicks of one keycode.
struct RefusesClick final : key_synthesizer::KeySynthesizer {
    std::unique_ptr<key_synthesizer::KeySynthesizer> inner;
    std::expected<void, std::string> key(key_synthesizer::Key k, key_synthesizer::Direction d) override {
        return inner->key(k, d);
    }
    // Clicks are refused whatever their keycode, while key() passes through, so the modifiers of a
    // chord are really down on the server when its main key fails.
    std::expected<void, std::string> raw(std::uint16_t code, key_synthesizer::Direction d) override {
        if (d == key_synthesizer::Direction::click)
            return std::unexpected(std::string("refused"));
        return inner->raw(code, d);
    }
    std::expected<void, std::string> text(std::string_view t) override { return inner->text(t); }
};

TEST(HalfFailedChord, LeavesNoKeyHeldOnTheServer) {
    auto refusing = std::make_unique<RefusesClick>();
    // Called only to fill `inner`; the returned pointer is null either way, so the next line
    // checks `inner` itself.
    x11_state(&refusing->inner);
    ASSERT_TRUE(refusing->inner);
    auto state = std::make_shared<input::InputSimulatorState>(std::move(refusing),
                                                              text_input_source::current_keyboard_layout);
    auto sent = input::paste_via_clipboard([state] { return state; }, settings::PasteMethod::ctrl_shift_v);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "Failed to click V key: refused");
    EXPECT_EQ(held_keys(), std::vector<int>{});
}

} // namespace
