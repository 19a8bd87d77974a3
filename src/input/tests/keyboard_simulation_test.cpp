// The chords, key sequences and typing against the recording synthesiser, and the key of "v" in table
// layouts.
#include "input/keyboard_simulation.h"

#include <key_synthesizer/recording_synthesizer.h>

#include <gtest/gtest.h>

namespace {

using namespace sonvera;
using input::InputSimulatorState;
using key_synthesizer::RecordingSynthesizer;
using Lines = std::vector<std::string>;

// Table layouts are keyed by keycode and modifier mask; this is the mask for Control held, and 0
// stands for no modifier.
constexpr unsigned ctrl = text_input_source::control_modifier;

// A state around a recording synthesiser whose layout gives "v" with Control at `v_keycode`.
struct Fixture {
    // Not owning: the synthesiser belongs to `state`, and the pointer is good only while that
    // state lives.
    RecordingSynthesizer * synthesizer = nullptr;
    std::shared_ptr<InputSimulatorState> state;

    // An empty `v_keycode` builds a layout without any "v". `fail_from` is the number of requests
    // let through before all later ones fail: 0 refuses the very first, 1 lets the first modifier
    // press pass and refuses what follows. Left empty, nothing fails.
    explicit Fixture(std::optional<std::uint16_t> v_keycode = 55, std::optional<std::size_t> fail_from = {}) {
        auto recording = std::make_unique<RecordingSynthesizer>();
        recording->fail_from = fail_from;
        synthesizer = recording.get();
        state = std::make_shared<InputSimulatorState>(
            std::move(recording),
            [v_keycode]() -> std::expected<std::unique_ptr<text_input_source::KeyboardLayout>, std::string> {
                auto layout = std::make_unique<text_input_source::TableLayout>();
                // A key with another character, so the search has to compare characters and cannot
                // just take the first key with Control.
                layout->keys[{20, ctrl}] = U'x';
                if (v_keycode)
                    layout->keys[{*v_keycode, ctrl}] = U'v';
                return layout;
            });
    }
    input::InputStateLookup lookup() const {
        // Captures the shared pointer by value, so the lookup keeps the state alive by itself.
        return [s = state] { return s; };
    }
};

TEST(PasteChords, EachMethodSendsItsChord) {
    struct Case {
        settings::PasteMethod method;
        Lines events;
    };
    const Case cases[] = {
        {settings::PasteMethod::ctrl_v, {"press control", "click raw 55", "release control"}},
        {settings::PasteMethod::shift_insert, {"press shift", "click raw 118", "release shift"}},
        {settings::PasteMethod::ctrl_shift_v,
         {"press control", "press shift", "click raw 55", "release shift", "release control"}},
    };
    // A new fixture for each method, since the recorder collects events and the comparison covers
    // the whole list.
    for (const auto & c : cases) {
        Fixture fixture;
        ASSERT_TRUE(input::paste_via_clipboard(fixture.lookup(), c.method));
        EXPECT_EQ(fixture.synthesizer->events, c.events) << settings::debug_name(c.method);
    }
    Fixture fixture;
    // Direct typing has no paste chord, so this entry point must refuse it with an error.
    auto other = input::paste_via_clipboard(fixture.lookup(), settings::PasteMethod::direct);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "Invalid paste method for clipboard paste");
}

TEST(PasteChords, AChordThatFailsHalfWayReleasesWhatItPressed) {
    struct Case {
        settings::PasteMethod method;
        std::size_t fail_from;
        std::string error;
    };
    const Case cases[] = {
        {settings::PasteMethod::ctrl_v, 0, "Failed to press modifier key: synthetic failure"},
        {settings::PasteMethod::ctrl_v, 1, "Failed to click V key: synthetic failure"},
        {settings::PasteMethod::ctrl_shift_v, 1, "Failed to press Shift key: synthetic failure"},
        {settings::PasteMethod::ctrl_shift_v, 2, "Failed to click V key: synthetic failure"},
        {settings::PasteMethod::shift_insert, 1, "Failed to click Insert key: synthetic failure"},
    };
    // With Control+Shift+V and `fail_from` 2, both modifier presses are recorded, then the click
    // and the releases after it are refused. The error must still be the one from the click: a
    // failing release may not replace the first cause.
    for (const auto & c : cases) {
        Fixture fixture(55, c.fail_from);
        auto sent = input::paste_via_clipboard(fixture.lookup(), c.method);
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error(), c.error);
        // The synthesiser refuses every later request too, so the releases were attempted after the
        // failure: recorded requests are only those before it.
        EXPECT_EQ(fixture.synthesizer->events.size(), c.fail_from);
    }
}

// A synthesiser that fails one kind of request only, so the releases after it get through.
struct FailsOn final : key_synthesizer::KeySynthesizer {
    RecordingSynthesizer record;
    // The one request to refuse, spelled as the recorder would write it, for example "click raw
    // 55".
    std::string failing;
    std::expected<void, std::string> key(key_synthesizer::Key k, key_synthesizer::Direction d) override {
        return check(std::string(RecordingSynthesizer::direction_name(d)) + " " +
                         std::string(RecordingSynthesizer::key_name(k)),
                     [&] { return record.key(k, d); });
    }
    std::expected<void, std::string> raw(std::uint16_t code, key_synthesizer::Direction d) override {
        return check(std::string(RecordingSynthesizer::direction_name(d)) + " raw " + std::to_string(code),
                     [&] { return record.raw(code, d); });
    }
    std::expected<void, std::string> text(std::string_view t) override { return record.text(t); }
    // Compares the request's line with `failing` before passing it on. A refused request never
    // reaches the recorder, so the events hold only what got through, including the releases that
    // follow the failure.
    template <class F> std::expected<void, std::string> check(const std::string & line, F send) {
        if (line == failing)
            return std::unexpected(std::string("refused"));
        return send();
    }
};

TEST(PasteChords, ReleasesFollowAHalfFailedSequenceInReverseOrder) {
    struct Case {
        std::string failing;
        std::function<input::Result(const InputSimulatorState::Locked &)> send;
        std::string error;
        Lines events;
    };
    // The refused request is missing from the expected events. When "release return" fails, the
    // list is press meta, press return, release meta: the modifier is let go even though the main
    // key's release was refused.
    const Case cases[] = {
        {"click raw 55",
         input::send_cmd_shift_v,
         "Failed to click V key: refused",
         {"press control", "press shift", "release shift", "release control"}},
        {"press return",
         [](const auto & in) { return input::send_auto_submit_key(in, settings::AutoSubmitKey::ctrl_enter); },
         "Failed to press Return key: refused",
         {"press control", "release control"}},
        {"release return",
         [](const auto & in) { return input::send_auto_submit_key(in, settings::AutoSubmitKey::cmd_enter); },
         "Failed to release Return key: refused",
         {"press meta", "press return", "release meta"}},
    };
    for (const auto & c : cases) {
        auto synthesizer = std::make_unique<FailsOn>();
        synthesizer->failing = c.failing;
        // Taken before the move, because the state becomes the owner. It stays usable below since
        // `state` lives until the end of the iteration.
        auto * seen = synthesizer.get();
        InputSimulatorState state(std::move(synthesizer), [] {
            auto layout = std::make_unique<text_input_source::TableLayout>();
            layout->keys[{55, ctrl}] = U'v';
            return std::expected<std::unique_ptr<text_input_source::KeyboardLayout>, std::string>(
                std::move(layout));
        });
        // The send functions take the locked state as an argument, so the test locks it here
        // instead of going through a lookup.
        auto locked = state.lock();
        ASSERT_TRUE(locked);
        auto sent = c.send(*locked);
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error(), c.error);
        EXPECT_EQ(seen->record.events, c.events) << c.failing;
    }
}

// Return is sent as a separate press and release, unlike the single click of the paste chords, and
// the modifier must enclose both.
TEST(AutoSubmit, EachKeySendsItsSequenceInOrder) {
    struct Case {
        settings::AutoSubmitKey key;
        Lines events;
    };
    const Case cases[] = {
        {settings::AutoSubmitKey::enter, {"press return", "release return"}},
        {settings::AutoSubmitKey::ctrl_enter,
         {"press control", "press return", "release return", "release control"}},
        {settings::AutoSubmitKey::cmd_enter,
         {"press meta", "press return", "release return", "release meta"}},
    };
    for (const auto & c : cases) {
        Fixture fixture;
        ASSERT_TRUE(input::auto_submit_on_main_thread(fixture.lookup(), c.key));
        EXPECT_EQ(fixture.synthesizer->events, c.events);
    }
}

// The whole string, accented letters included, has to arrive as one text request. Empty text
// succeeds without any request, so two calls leave a single event.
TEST(DirectTyping, TypesTheTextInOneRequestAndEmptyTextNotAtAll) {
    Fixture fixture;
    ASSERT_TRUE(input::type_text_directly(fixture.lookup(), "naïve café"));
    ASSERT_TRUE(input::type_text_directly(fixture.lookup(), ""));
    EXPECT_EQ(fixture.synthesizer->events, Lines{"text naïve café"});

    // Refusing the first request shows that the synthesiser's message is kept behind the
    // operation's own prefix.
    Fixture failing(55, 0);
    auto typed = input::type_text_directly(failing.lookup(), "x");
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error(), "Failed to send text directly: synthetic failure");
}

TEST(PasteKeycode, TheKeyThatGivesVWithControlInTheLayoutIsUsed) {
    // Dvorak puts "v" where QWERTY has "." (keycode 60).
    Fixture dvorak(60);
    ASSERT_TRUE(input::paste_via_clipboard(dvorak.lookup(), settings::PasteMethod::ctrl_v));
    // Event 0 is the press of Control, so the click of the main key is event 1.
    EXPECT_EQ(dvorak.synthesizer->events[1], "click raw 60");

    // The first of two keys giving "v" wins.
    text_input_source::TableLayout two;
    // Keycode 70 is entered before 30, so the expected 30 shows that the order of keycodes decides
    // and not the order of entry.
    two.keys[{70, ctrl}] = U'v';
    two.keys[{30, ctrl}] = U'v';
    two.keys[{40, 0}] = U'v'; // without Control it does not count
    EXPECT_EQ(input::resolve_paste_keycode([&] {
                  return std::expected<std::unique_ptr<text_input_source::KeyboardLayout>, std::string>(
                      std::make_unique<text_input_source::TableLayout>(two));
              }),
              30);
}

TEST(PasteKeycode, WithoutAUsableLayoutTheAnsiVKeyIsUsed) {
    // Two routes lead to the fallback: here the layout can be read but has no "v", further down
    // reading it fails with an error. Both must give keycode 55, and neither may make the paste
    // fail.
    Fixture no_v(std::nullopt);
    ASSERT_TRUE(input::paste_via_clipboard(no_v.lookup(), settings::PasteMethod::ctrl_v));
    EXPECT_EQ(no_v.synthesizer->events[1], "click raw 55");
    EXPECT_EQ(input::resolve_paste_keycode([] {
                  return std::expected<std::unique_ptr<text_input_source::KeyboardLayout>, std::string>(
                      std::unexpected(std::string("no X display")));
              }),
              input::ansi_v_keycode);
}

TEST(SynthesizerState, MissingOrPoisonedStateFailsEveryOperationAndTypesNothing) {
    input::InputStateLookup absent = [] { return std::shared_ptr<InputSimulatorState>(); };
    // All three operations have run before the loop starts; each must report the same
    // missing-state error instead of using the null pointer.
    for (auto result : {input::paste_via_clipboard(absent, settings::PasteMethod::ctrl_v),
                        input::type_text_directly(absent, "x"),
                        input::auto_submit_on_main_thread(absent, settings::AutoSubmitKey::enter)}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), input::missing_state_error);
    }

    Fixture fixture;
    try {
        // The exception leaves the block while `locked` is still alive, so the lock is released
        // during unwinding and the state counts as poisoned from then on.
        auto locked = fixture.state->lock();
        throw std::runtime_error("a task failed while holding the synthesiser");
    } catch (const std::runtime_error &) {
    }
    // A later operation gets the lock error even though nobody holds the lock any more, and the
    // empty event list shows that it stopped before sending anything.
    auto typed = input::type_text_directly(fixture.lookup(), "x");
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error(), "Failed to lock input simulator: poisoned lock: another task failed inside");
    EXPECT_TRUE(fixture.synthesizer->events.empty());
}

} // namespace
