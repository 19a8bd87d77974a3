// The keyboard commands through the command table of a real application on a private X server: the
// bindings they register are pressed with xdotool and must reach the coordinator.
#include "commands/shortcut_table/shortcut_handlers.h"
#include "desktop/entry_client.h"
#include "desktop_session/session.h"
#include "portal_shortcuts/portal_road.h"
#include "secure_input/state.h"
#include "shortcut_test_app.h"

#include <gtest/gtest.h>

#include <hotkeys/key_library.h>

namespace {

using namespace sonvera;
using shortcut::testing::TestApp;

// One reply as the front end would see it: `ok` is false for a rejection, and `body` is JSON text
// in both cases.
struct Answered {
    bool ok = false;
    std::string body;
};

// `start` must run before `call` or `pressed`, because `test` stays empty until then; this lets
// each test choose the settings its application starts with. The command table is built anew for
// each test and gets the keyboard handlers in `start`.
class ShortcutCommands : public ::testing::Test {
protected:
    void start(const std::function<void(settings::AppSettings &)> & change = {}) {
        test.emplace(change);
        commands::install_shortcut_commands(table);
    }
    Answered call(const std::string & command, const std::string & args = "{}") {
        std::optional<Answered> answered;
        // The callback stores the answer in a local, which the wait below watches; an asynchronous
        // command may reply after `invoke` has returned.
        desktop::Reply reply([&answered](bool ok, std::string body, bool) {
            answered = Answered{ok, std::move(body)};
        });
        EXPECT_TRUE(table.invoke(desktop::Call{command, args, "main", test->handle(), reply}));
        EXPECT_TRUE(test->wait_for([&] { return answered.has_value(); }, std::chrono::seconds(40)))
            << command;
        // After a timeout this yields a rejection with an empty body, so the caller's comparisons
        // fail instead of reading an empty optional.
        return answered.value_or(Answered{});
    }
    // The bindings whose presses reached the coordinator, with the hotkey text each carried.
    std::vector<std::string> pressed(const std::string & keys) {
        std::vector<std::string> seen;
        // Releases are dropped, so one tap of a bound combination gives one entry, such as
        // "transcribe ctrl+alt+j", and an unbound one gives an empty list.
        for (auto & input : test->tap(keys))
            if (input.is_pressed)
                seen.push_back(input.binding_id + " " + input.hotkey);
        return seen;
    }
    using Seen = std::vector<std::string>;

    std::optional<TestApp> test;
    commands::CommandTable table = commands::CommandTable::from_descriptions();
};

// Follows one binding through start, change, switch to the other implementation, reset and switch
// back. After a step that moves the binding, real key presses show that the new combination works,
// and in two places also that the old one has been let go.
TEST_F(ShortcutCommands, TheDefaultBindingFollowsChangesAndImplementationSwitches) {
    start();
    EXPECT_EQ(call("initialize_shortcuts").body, "null");
    // Kept for comparison: a second initialization and a later switch back must both find this
    // same object.
    auto library = test->app().state<hotkeys::TarvoKeysState>();
    ASSERT_TRUE(library);
    // These settings change after the binding was registered, yet the inputs below must carry
    // them, so values fixed at registration would fail here.
    test->change([](settings::AppSettings & s) {
        s.shortcut_activation = settings::ShortcutActivation::push_to_talk;
        s.hold_threshold_ms = 450;
    });
    auto inputs = test->tap("alt+space");
    // One tap gives two inputs, the press and then the release.
    ASSERT_EQ(inputs.size(), 2u);
    for (auto & input : inputs) {
        EXPECT_EQ(input.binding_id, "transcribe");
        // The keys are tapped as alt+space, but the input carries the spelling of the stored
        // binding, option+space.
        EXPECT_EQ(input.hotkey, "option+space");
        EXPECT_EQ(input.activation, settings::ShortcutActivation::push_to_talk);
        EXPECT_EQ(input.hold_threshold, std::chrono::milliseconds(450));
    }
    EXPECT_TRUE(inputs[0].is_pressed);
    EXPECT_FALSE(inputs[1].is_pressed);
    EXPECT_EQ(call("initialize_shortcuts").body, "null"); // only logs
    EXPECT_EQ(test->app().state<hotkeys::TarvoKeysState>(), library);

    auto changed = call("change_binding", R"({"id":"transcribe","binding":"ctrl+alt+j"})");
    EXPECT_TRUE(changed.ok);
    EXPECT_EQ(
        changed.body,
        R"({"success":true,"binding":{"id":"transcribe","name":"Transcribe","description":"Converts your )"
        R"(speech into text.","default_binding":"option+space","current_binding":"ctrl+alt+j"},"error":null})");
    // The old combination must be released, not merely joined by the new one.
    EXPECT_TRUE(pressed("alt+space").empty());
    EXPECT_EQ(pressed("ctrl+alt+j"), Seen{"transcribe ctrl+alt+j"});
    EXPECT_EQ(test->stored().bindings.at("transcribe").current_binding, "ctrl+alt+j");

    // To the global-shortcut service and back while running: the bindings keep working.
    EXPECT_EQ(call("change_keyboard_implementation_setting", R"({"implementation":"os_shortcuts"})").body,
              R"({"success":true,"reset_bindings":[]})");
    EXPECT_EQ(call("get_keyboard_implementation").body, R"("os_shortcuts")");
    // The hotkey text depends on the implementation: the stored ctrl+alt+j arrives here as
    // control+alt+j, whereas the key library reported it as stored.
    EXPECT_EQ(pressed("ctrl+alt+j"), Seen{"transcribe control+alt+j"});
    // Switching to the implementation already in use succeeds and resets nothing.
    EXPECT_EQ(call("change_keyboard_implementation_setting", R"({"implementation":"os_shortcuts"})").body,
              R"({"success":true,"reset_bindings":[]})");
    EXPECT_EQ(
        call("reset_binding", R"({"id":"transcribe"})").body,
        R"({"success":true,"binding":{"id":"transcribe","name":"Transcribe","description":"Converts your )"
        R"(speech into text.","default_binding":"option+space","current_binding":"option+space"},"error":null})");
    // The default stored as option+space is reported as alt+space by this implementation.
    EXPECT_EQ(pressed("alt+space"), Seen{"transcribe alt+space"});
    EXPECT_TRUE(pressed("ctrl+alt+j").empty());
    EXPECT_EQ(call("change_keyboard_implementation_setting", R"({"implementation":"tarvo_keys"})").body,
              R"({"success":true,"reset_bindings":[]})");
    EXPECT_EQ(test->app().state<hotkeys::TarvoKeysState>(), library); // the running key library is reused
    EXPECT_EQ(pressed("alt+space"), Seen{"transcribe option+space"});
    EXPECT_EQ(call("get_keyboard_implementation").body, R"("tarvo_keys")");
}

// Tries changes that must fail, under the global-shortcut implementation, and taps the old
// combination after the first two to prove that it is still registered. The last case is a change
// that succeeds without registering anything.
TEST_F(ShortcutCommands, AFailedChangeKeepsTheOldCombination) {
    start([](settings::AppSettings & s) {
        s.keyboard_implementation = settings::KeyboardImplementation::os_shortcuts;
    });
    EXPECT_EQ(call("initialize_shortcuts").body, "null");
    EXPECT_EQ(pressed("alt+space"), Seen{"transcribe alt+space"});

    // Refused as a rejection, unlike the taken combination below, whose failure arrives inside a
    // record with success false.
    auto modifiers_only = call("change_binding", R"({"id":"transcribe","binding":"ctrl+shift"})");
    EXPECT_FALSE(modifiers_only.ok);
    EXPECT_EQ(
        modifiers_only.body,
        R"("A global shortcut must include a main key (a letter, a number, an F-key or the like) besides its modifiers")");
    EXPECT_EQ(pressed("alt+space"), Seen{"transcribe alt+space"});

    {
        // Holds ctrl+alt+k on the X server as another client would. The inner block bounds its
        // life, so the later cases run without it.
        shortcut::testing::ForeignGrab other("k", shortcut::testing::x_control_mask |
                                                      shortcut::testing::x_alt_mask);
        EXPECT_EQ(
            call("change_binding", R"({"id":"transcribe","binding":"ctrl+alt+k"})").body,
            R"({"success":false,"binding":null,"error":"Failed to register shortcut: Couldn't register )"
            R"(shortcut 'ctrl+alt+k': ctrl+alt+k is taken by another application"})");
        // Tapped while the foreign grab still stands: the failed registration must leave
        // option+space in force.
        EXPECT_EQ(pressed("alt+space"), Seen{"transcribe alt+space"});
    }
    EXPECT_EQ(test->stored().bindings.at("transcribe").current_binding, "option+space");

    struct Case {
        const char * command;
        const char * args;
        bool ok;
        const char * body;
    };
    // The same unknown id is answered differently by the two commands: `change_binding` resolves
    // with success false, while `reset_binding` rejects. A binding of blanks alone counts as empty
    // and is rejected.
    const Case cases[] = {
        {"change_binding", R"({"id":"transcribe","binding":"  "})", false, R"("Binding cannot be empty")"},
        {"change_binding", R"({"id":"nope","binding":"ctrl+alt+n"})", true,
         R"({"success":false,"binding":null,"error":"Binding with id 'nope' not found in defaults"})"},
        {"reset_binding", R"({"id":"nope"})", false, R"("Binding with id 'nope' not found")"},
        // The cancel binding is stored as given; the next dictation registers it.
        {"change_binding", R"({"id":"cancel","binding":" ctrl+q "})", true,
         R"({"success":true,"binding":{"id":"cancel","name":"Cancel","description":"Cancels the current )"
         R"(recording.","default_binding":"escape","current_binding":" ctrl+q "},"error":null})"},
    };
    for (const auto & c : cases) {
        auto answered = call(c.command, c.args);
        EXPECT_EQ(answered.ok, c.ok) << c.command << " " << c.args;
        EXPECT_EQ(answered.body, c.body) << c.command << " " << c.args;
    }
    // The surrounding blanks survive in the store, so the check for an empty binding does not trim
    // what is saved.
    EXPECT_EQ(test->stored().bindings.at("cancel").current_binding, " ctrl+q ");
    // A change for an unknown id must not create an entry for it.
    EXPECT_FALSE(test->stored().bindings.contains("nope"));
}

TEST_F(ShortcutCommands, ASwitchResetsCombinationsTheNewImplementationCannotExpress) {
    // The test starts from fn+f5, a combination that the implementation switched to below cannot
    // take.
    start([](settings::AppSettings & s) { s.bindings["transcribe"].current_binding = "fn+f5"; });
    EXPECT_EQ(call("initialize_shortcuts").body, "null");
    // The capital O is accepted, and the stored value read back below is still `os_shortcuts`. The
    // answer names the binding that fell back to its default, so the page can tell the user.
    EXPECT_EQ(call("change_keyboard_implementation_setting", R"({"implementation":"Os_shortcuts"})").body,
              R"({"success":true,"reset_bindings":["transcribe"]})");
    EXPECT_EQ(test->stored().bindings.at("transcribe").current_binding, "option+space");
    EXPECT_EQ(test->stored().keyboard_implementation, settings::KeyboardImplementation::os_shortcuts);
    EXPECT_EQ(pressed("alt+space"), Seen{"transcribe alt+space"});
}

TEST_F(ShortcutCommands, StatusAndDiagnosticAnswerTheirRecords) {
    start();
    // The state is installed by hand and left untouched, so the status must show its initial
    // values.
    test->app().manage(std::make_shared<secure_input::SecureInputState>());
    EXPECT_EQ(
        call("get_secure_input_status").body,
        R"({"enabled":false,"sustained":false,"culprit_pid":null,"culprit_name":null,"fallback_active":false,)"
        R"("covered_bindings":[],"degraded_bindings":[],"uncovered_bindings":[],"recorder_blocked":false})");
    // One second is asked for, yet `duration_ms` must begin with the digit 3. The comparison stops
    // after that digit, which leaves the exact figure open. No keys are tapped meanwhile, so the
    // counters are 0.
    auto report = call("run_keyboard_diagnostic", R"({"durationSecs":1})");
    EXPECT_TRUE(report.ok) << report.body;
    EXPECT_TRUE(
        report.body.starts_with(R"({"secure_input_enabled":false,"culprit_pid":null,"culprit_name":null,)"
                                R"("key_down":0,"key_up":0,"flags_changed":0,"mouse":0,"duration_ms":3)"))
        << report.body;
}

TEST_F(ShortcutCommands, ACaptureIsRefusedWhileSecureInputIsOnAndWarnsOncePerEpisode) {
    start();
    // Shared with the probe's closure, which reads it at each query; it stays true, so both
    // attempts fall into one episode.
    auto on = std::make_shared<std::atomic<bool>>(true);
    // This probe replaces the real query of the system: it reports secure input as on, with no
    // known holder.
    test->app().manage(std::make_shared<secure_input::SecureInputProbe>(secure_input::SecureInputProbe{
        [on] { return on->load(); }, [] { return std::optional<secure_input::Holder>(); }}));
    auto state = test->app().manage(std::make_shared<secure_input::SecureInputState>());
    shortcut::testing::TargetLog log("tarvo_app_lib::secure_input::imp");
    // Both attempts must be refused with the same text, but the log may hold a single warning,
    // since the first one has already set `recorder_blocked`.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto refused = call("start_tarvo_keys_recording", R"({"bindingId":"transcribe"})");
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.body, R"("secure-input-active")");
    }
    EXPECT_TRUE(state->recorder_blocked.load());
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{
                  "warning SecureInput: shortcut recording attempt blocked — surfacing warning"});

    test->change([](settings::AppSettings & s) {
        s.keyboard_implementation = settings::KeyboardImplementation::os_shortcuts;
    });
    // Stopping a capture is rejected too once the other implementation is active, with plain text
    // quoted as JSON.
    EXPECT_EQ(call("stop_tarvo_keys_recording").body,
              R"("tarvo-keys is not the active keyboard implementation")");
}

// On Wayland the bindings go through the desktop portal (the GlobalShortcuts double on the private
// session bus): a changed binding is bound again there, and a refusal answers change_binding, keeps
// the stored binding and leaves the bound one working.
TEST_F(ShortcutCommands, OnWaylandAChangeIsBoundThroughThePortalAndARefusalKeepsTheOldBinding) {
    test_desktop::EntryClient portal;
    // The portal double must report that it is ready before the application starts to use it.
    ASSERT_TRUE(portal.wait_for([](const nlohmann::json & r) { return r.contains("ready"); }));
    start();
    // The test itself runs on an X server, so the Wayland session is described by hand. It has to
    // be managed before `initialize_shortcuts`, which takes the portal road on the strength of it.
    auto session = std::make_shared<desktop_session::DesktopSession>();
    session->wayland = true;
    session->global_shortcuts_portal = true;
    test->app().manage(session);
    EXPECT_EQ(call("initialize_shortcuts").body, "null");
    auto road = test->app().state<portal_shortcuts::PortalRoad>();
    ASSERT_TRUE(road);
    // The cancel binding is held back until a dictation records: Escape stays with the other applications.
    ASSERT_TRUE(test->wait_for([&] { return road->combinations().size() == 1; }));
    // The whole map is compared, so a cancel entry would fail the test.
    EXPECT_EQ(road->combinations(), (std::map<std::string, std::string>{{"transcribe", "option+space"}}));
    // Presses come from the portal by binding id, not from keys, so the hotkey text in the result
    // shows which combination the application believes is bound.
    auto presses = [&](const std::string & id) {
        portal.send("activate " + id);
        portal.send("deactivate " + id);
        std::vector<transcription_coordinator::CoordinatorInput> seen;
        // The two inputs may arrive in separate rounds, so they gather in `seen` until both are
        // there. If the wait runs out, the shorter list fails the comparison at the caller.
        test->wait_for([&] {
            for (auto & input : test->take_inputs())
                seen.push_back(input);
            return seen.size() >= 2;
        });
        Seen pressed;
        for (auto & input : seen)
            pressed.push_back(input.binding_id + " " + input.hotkey + (input.is_pressed ? " down" : " up"));
        return pressed;
    };
    EXPECT_EQ(presses("transcribe"), (Seen{"transcribe option+space down", "transcribe option+space up"}));

    // The wait rescans every report at each wake-up, so it looks only at those after the change.
    const auto before_change = portal.report_count();
    auto changed = call("change_binding", R"({"id":"transcribe","binding":"ctrl+alt+j"})");
    EXPECT_TRUE(changed.body.starts_with(R"({"success":true,)")) << changed.body;
    auto asked = portal.wait_for([](const nlohmann::json & r) { return r.contains("bound"); },
                                 std::chrono::seconds(20), before_change);
    ASSERT_TRUE(asked);
    // The portal gets its own spelling: ctrl+alt+j is sent as CTRL+ALT+j, with upper-case
    // modifiers and a lower-case key.
    EXPECT_EQ((*asked)["bound"][0][1], "CTRL+ALT+j");
    EXPECT_EQ(presses("transcribe"), (Seen{"transcribe ctrl+alt+j down", "transcribe ctrl+alt+j up"}));

    portal.send("refuse");
    // Waiting for the confirmation keeps the next change from reaching the portal before it has
    // begun to refuse.
    ASSERT_TRUE(portal.wait_for([](const nlohmann::json & r) { return r.contains("refusing"); }));
    auto refused = call("change_binding", R"({"id":"transcribe","binding":"ctrl+alt+k"})");
    // The raw strings need the delimiter x, because the expected text itself contains a closing
    // parenthesis followed by a quote.
    EXPECT_EQ(refused.body,
              R"x({"success":false,"binding":null,"error":"Failed to register shortcut: The desktop )x"
              R"x(portal refused the shortcuts (cancelled by the user)"})x");
    EXPECT_EQ(test->stored().bindings.at("transcribe").current_binding, "ctrl+alt+j");
    EXPECT_EQ(road->refusal(), "The desktop portal refused the shortcuts (cancelled by the user)");
    // The refused ctrl+alt+k must leave no trace: the binding accepted before it still answers.
    EXPECT_EQ(presses("transcribe"), (Seen{"transcribe ctrl+alt+j down", "transcribe ctrl+alt+j up"}));
}

} // namespace
