// Bindings registered with the desktop host's global-shortcut service and with the key library on a
// private X server, pressed through xdotool; every press must reach the coordinator.
#include "actions/dictation/action_map.h"
#include "shortcut/cancel_shortcut.h"
#include "shortcut/log.h"
#include "shortcut/plugin_shortcuts.h"
#include "shortcut/registration.h"
#include "shortcut/startup.h"
#include "shortcut_test_app.h"

#include <gtest/gtest.h>

#include <hotkeys/key_library.h>

namespace {

using namespace sonvera;
using settings::KeyboardImplementation;
using shortcut::testing::TestApp;

// The id fills the first two fields and the key text the last two, so a test names each value
// once.
settings::ShortcutBinding binding(std::string id, std::string keys) {
    return settings::ShortcutBinding{id, id, "", keys, keys};
}

// Has the shape of TestApp's settings callback, so it can be passed by itself or called inside a
// larger change.
void use_os_shortcuts(settings::AppSettings & s) {
    s.keyboard_implementation = KeyboardImplementation::os_shortcuts;
}

// Drops the releases and keeps arrival order: one complete tap, which yields a press and a
// release, becomes one pair of binding id and hotkey text.
std::vector<std::pair<std::string, std::string>>
presses(const std::vector<transcription_coordinator::CoordinatorInput> & inputs) {
    std::vector<std::pair<std::string, std::string>> seen;
    for (auto & input : inputs)
        if (input.is_pressed)
            seen.emplace_back(input.binding_id, input.hotkey);
    return seen;
}

using Presses = std::vector<std::pair<std::string, std::string>>;

// Only validation runs here; nothing is registered. The same text can pass for one implementation
// and fail for the other: a function key combination is refused for os_shortcuts and accepted for
// tarvo_keys.
TEST(ShortcutValidation, EachImplementationRefusesWhatItCannotRegister) {
    TestApp test;
    struct Case {
        const char * text;
        KeyboardImplementation implementation;
        std::string error; // empty: accepted; a trailing "*" matches a prefix
    };
    const std::string main_key(shortcut::main_key_message), fn(shortcut::function_key_message);
    const Case cases[] = {
        {"option+space", KeyboardImplementation::os_shortcuts, ""},
        {"Ctrl+Shift+F5", KeyboardImplementation::os_shortcuts, ""},
        {"option+shift", KeyboardImplementation::os_shortcuts, main_key},
        {"fn+a", KeyboardImplementation::os_shortcuts, fn},
        {"Function+F5", KeyboardImplementation::os_shortcuts, fn},
        {"   ", KeyboardImplementation::os_shortcuts, "Shortcut cannot be empty"},
        // Checked split, trimmed and lowered, then parsed as written.
        {" Ctrl + Shift + K ", KeyboardImplementation::os_shortcuts,
         "Failed to parse shortcut ' Ctrl + Shift + K ': *"},
        {"ctrl+", KeyboardImplementation::os_shortcuts, "Failed to parse shortcut 'ctrl+': *"},
        {"", KeyboardImplementation::tarvo_keys, "Shortcut cannot be empty"},
        {"fn+f5", KeyboardImplementation::tarvo_keys, ""},
        {"option", KeyboardImplementation::tarvo_keys, ""},
        {"option+nosuchkey", KeyboardImplementation::tarvo_keys, "Invalid shortcut for TarvoKeys: *"},
    };
    for (const auto & c : cases) {
        // The text goes in untrimmed, because the parse errors quote it exactly as written, outer
        // spaces included.
        auto checked = shortcut::validate_shortcut_for_implementation(test.app(), c.text, c.implementation);
        if (c.error.empty()) {
            // The streamed message is evaluated only when the expectation fails, so error() is not
            // read from a successful result.
            EXPECT_TRUE(checked) << c.text << ": " << checked.error();
        } else if (c.error.ends_with('*')) {
            // ASSERT rather than EXPECT: the next statement reads error(), which exists only after
            // a refusal.
            ASSERT_FALSE(checked) << c.text;
            // Cuts the star off and compares the rest, so "Failed to parse shortcut 'ctrl+': *"
            // fixes the text up to the colon and space and leaves the parser's own wording open.
            EXPECT_TRUE(checked.error().starts_with(c.error.substr(0, c.error.size() - 1)))
                << checked.error();
        } else {
            ASSERT_FALSE(checked) << c.text;
            EXPECT_EQ(checked.error(), c.error) << c.text;
        }
    }
}

TEST(PluginShortcuts, APressReachesTheCoordinatorWithTheServicesRenderingUntilUnregistered) {
    TestApp test(use_os_shortcuts);
    auto transcribe = binding("transcribe", "ctrl+alt+j");
    ASSERT_TRUE(shortcut::register_shortcut(test.app(), transcribe));
    // The same combination in another spelling and under another id is still a duplicate, and the
    // refusal quotes the caller's spelling rather than the registered one.
    auto again = shortcut::register_plugin_shortcut(test.app(), binding("test", "Control+Alt+j"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Shortcut 'Control+Alt+j' is already in use");

    auto inputs = test.tap("ctrl+alt+j");
    // The hotkey text is the service's rendering: registered as "ctrl+alt+j", it arrives as
    // "control+alt+j".
    EXPECT_EQ(presses(inputs), (Presses{{"transcribe", "control+alt+j"}}));
    EXPECT_EQ(inputs.size(), 2u); // the release too

    ASSERT_TRUE(shortcut::unregister_shortcut(test.app(), transcribe));
    // With no release to end it early, tap waits out its full five seconds before it answers
    // empty; the same holds for every other check for an empty tap.
    EXPECT_TRUE(test.tap("ctrl+alt+j").empty());
    // The binding went out two lines earlier, so this second removal, made directly on the plugin
    // layer, has to report an error.
    auto missing = shortcut::unregister_plugin_shortcut(test.app(), transcribe);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Failed to unregister shortcut 'ctrl+alt+j': "))
        << missing.error();
}

TEST(PluginShortcuts, AGrabHeldByAnotherClientIsRefused) {
    TestApp test(use_os_shortcuts);
    // The foreign grab must exist before the registration below, since X lets only one client hold
    // a given key and modifier combination on a window. It is released when the test ends, before
    // the application goes.
    shortcut::testing::ForeignGrab other("k",
                                         shortcut::testing::x_control_mask | shortcut::testing::x_alt_mask);
    auto refused = shortcut::register_shortcut(test.app(), binding("transcribe", "ctrl+alt+k"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "Couldn't register shortcut 'ctrl+alt+k': ctrl+alt+k is taken by another application");
    // A refused registration must leave no entry behind, or the service would count the
    // combination as its own.
    EXPECT_FALSE(shortcut::plugin_shortcuts(test.app())
                     .is_registered(test.app(), *shortcut::parse_plugin_shortcut(test.app(), "ctrl+alt+k")));
}

// The settings stay at their defaults and init_tarvo_keys_shortcuts is not called, so the key
// library's state is absent and both directions must say so instead of doing nothing.
TEST(KeyLibraryShortcuts, WithoutTheKeyLibraryEveryRegistrationFails) {
    TestApp test;
    // Both calls run, in this order, while the list is built, before the loop looks at the first
    // outcome.
    for (auto outcome : {shortcut::register_shortcut(test.app(), binding("transcribe", "option+space")),
                         shortcut::unregister_shortcut(test.app(), binding("transcribe", "option+space"))}) {
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), "TarvoKeysState not initialized");
    }
}

TEST(StartupRegistration, TheKeyLibraryServesTheDefaultBindingWithItsStoredText) {
    TestApp test;
    ASSERT_TRUE(shortcut::init_tarvo_keys_shortcuts(test.app()));
    ASSERT_TRUE(test.app().state<hotkeys::TarvoKeysState>());
    // xdotool presses "alt+space", yet the hotkey arrives as "option+space", the text stored in
    // the binding. The global-shortcut service reports its own rendering instead.
    EXPECT_EQ(presses(test.tap("alt+space")), (Presses{{"transcribe", "option+space"}}));
    EXPECT_TRUE(test.tap("alt+shift+space").empty()); // post-processing is off
    // Unregistering a binding that the key library does not hold succeeds.
    EXPECT_TRUE(shortcut::unregister_tarvo_keys_shortcut(test.app(), binding("cancel", "escape")));
}

// One refused binding must not stop the others, and a stored binding outside the defaults gets no
// registration.
TEST(StartupRegistration, TheGlobalShortcutServiceGetsEachDefaultIdentifierOnce) {
    TestApp test([](settings::AppSettings & s) {
        use_os_shortcuts(s);
        s.post_process_enabled = true;
        s.bindings["transcribe"].current_binding = "option+shift"; // refused: no main key
        s.bindings["extra"] = binding("extra", "ctrl+alt+e");
    });
    // Attached before the initialisation, because the sink holds only lines logged after it joins
    // the target.
    shortcut::testing::TargetLog log(shortcut::plugin_target);
    shortcut::init_os_shortcuts(test.app());
    EXPECT_TRUE(log.has("error Failed to register shortcut transcribe during init: " +
                        std::string(shortcut::main_key_message)));
    // The service orders modifiers its own way, so option+shift+space comes back as
    // "shift+alt+space". Its arrival also shows that the refusal of "transcribe" did not end the
    // round.
    EXPECT_EQ(presses(test.tap("alt+shift+space")),
              (Presses{{"transcribe_with_post_process", "shift+alt+space"}}));
    EXPECT_TRUE(test.tap("ctrl+alt+e").empty());
    // Escape belongs to the cancel binding, which startup leaves alone; it is grabbed when a
    // cancel is requested and reconciled.
    EXPECT_TRUE(test.tap("Escape").empty());
}

// Checks two views of the cancel binding against each other: the module's own registered flag and
// what the global-shortcut service reports.
TEST(CancelShortcut, FollowsTheLastRequestAndSurvivesSuspension) {
    TestApp test(use_os_shortcuts);
    shortcut::init_os_shortcuts(test.app());
    auto escape = *shortcut::parse_plugin_shortcut(test.app(), "escape");
    auto cancel_grabbed = [&] {
        return shortcut::plugin_shortcuts(test.app()).is_registered(test.app(), escape);
    };

    // Storing the flag only records the wish; the reconcile call after it brings the registration
    // in line.
    actions::cancel_shortcut_wanted.store(true);
    shortcut::reconcile_cancel_shortcut(test.app());
    EXPECT_TRUE(shortcut::cancel_shortcut_registered());
    EXPECT_TRUE(cancel_grabbed());

    // Suspension leaves the cancel binding alone and takes the others out; resumption brings them back.
    shortcut::testing::TargetLog log(shortcut::shortcut_target);
    shortcut::suspend_all_shortcuts(test.app());
    EXPECT_TRUE(cancel_grabbed());
    EXPECT_TRUE(test.tap("alt+space").empty());
    // Post-processing is off by default, so this binding was never registered. Suspension tries it
    // all the same and reports the failure at debug level without stopping.
    EXPECT_TRUE(
        log.has("debug suspend_all_shortcuts: could not unregister 'transcribe_with_post_process': Failed to "
                "unregister shortcut 'option+shift+space': the shortcut is not registered"));
    shortcut::resume_all_shortcuts(test.app());
    EXPECT_EQ(presses(test.tap("alt+space")), (Presses{{"transcribe", "alt+space"}}));
    // Resumption must not add a binding that its setting keeps off, even though suspension tried
    // to remove it.
    EXPECT_TRUE(test.tap("alt+shift+space").empty());

    // A start and its stop in quick succession: whichever task runs first, it ends unregistered.
    actions::cancel_shortcut_wanted.store(false);
    // Each request is stored before its task is scheduled. The stored values run false, true,
    // false, so the last one decides the expected end state.
    shortcut::schedule_reconcile_cancel_shortcut(test.app());
    actions::cancel_shortcut_wanted.store(true);
    shortcut::schedule_reconcile_cancel_shortcut(test.app());
    actions::cancel_shortcut_wanted.store(false);
    shortcut::schedule_reconcile_cancel_shortcut(test.app());
    // Gives the scheduled tasks time to run first. Without this, the wait below could succeed
    // between two tasks and miss a later registration.
    test.settle(std::chrono::milliseconds(300));
    EXPECT_TRUE(test.wait_for([&] { return !shortcut::cancel_shortcut_registered() && !cancel_grabbed(); }));
}

} // namespace
