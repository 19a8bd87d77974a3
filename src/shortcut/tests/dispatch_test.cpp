// Where one shortcut event goes, by binding identifier, press or release, and the recording flag.
#include "shortcut/dispatch.h"
#include "shortcut/log.h"
#include "shortcut_test_app.h"

#include <gtest/gtest.h>

namespace {

using namespace sonvera;
namespace tc = transcription_coordinator;

// A route whose ends the tests can inspect: actions are written down as text, and coordinator
// messages wait in a channel whose receiver stays here. The callbacks capture this, so an object
// must not be copied or moved once built. Tests change record and recording between events, and
// the callbacks read the values of that moment.
struct Routed {
    settings::AppSettings record;
    bool recording = false;
    std::vector<std::string> actions; // "start cancel escape"
    std::optional<tc::CoordinatorReceiver> receiver;
    shortcut::BindingRoute route;

    explicit Routed(bool with_coordinator = true) {
        route.settings = [this] { return std::expected<settings::AppSettings, std::string>(record); };
        route.is_recording = [this] { return recording; };
        route.run_action = [this](const actions::ShortcutAction & action, bool start, const std::string & id,
                                  const std::string & hotkey) {
            // Compares addresses: the action handed over must be the very entry that the map holds
            // for this identifier, not an equal copy.
            EXPECT_EQ(&action, actions::find_action(id));
            actions.push_back((start ? "start " : "stop ") + id + " " + hotkey);
        };
        // Without a coordinator the receiver stays empty as well, so inputs() must not be called
        // on such an object.
        if (with_coordinator) {
            auto ends = tc::make_coordinator_channel();
            receiver.emplace(std::move(ends.receiver));
            route.coordinator = std::make_shared<tc::TranscriptionCoordinator>(std::move(ends.sender));
        }
    }
    // Drains the channel. The deadline is the present moment, so receive does not wait for more,
    // and the first result that is not a message ends the loop. A message of another kind than
    // CoordinatorInput makes std::get throw and fails the test.
    std::vector<tc::CoordinatorInput> inputs() {
        std::vector<tc::CoordinatorInput> seen;
        for (;;) {
            auto next = receiver->receive(tc::Clock::now());
            auto * message = std::get_if<tc::CoordinatorMessage>(&next);
            if (!message)
                return seen;
            seen.push_back(std::get<tc::CoordinatorInput>(*message));
        }
    }
};

TEST(ShortcutDispatch, DictationBindingsGoToTheCoordinatorWithTheSettingsOfTheMoment) {
    Routed routed;
    routed.record.shortcut_activation = settings::ShortcutActivation::push_to_talk;
    routed.record.hold_threshold_ms = 1500;
    shortcut::route_binding_event(routed.route, "transcribe", "option+space", true);
    // Changed between press and release to show that the settings are read for each event: the
    // first input must carry push_to_talk and the second toggle.
    routed.record.shortcut_activation = settings::ShortcutActivation::toggle;
    shortcut::route_binding_event(routed.route, "transcribe", "option+space", false);
    shortcut::route_binding_event(routed.route, "transcribe_with_post_process", "alt+shift+space", true);

    auto inputs = routed.inputs();
    ASSERT_EQ(inputs.size(), 3u);
    EXPECT_EQ(inputs[0].binding_id, "transcribe");
    EXPECT_EQ(inputs[0].hotkey, "option+space");
    EXPECT_TRUE(inputs[0].is_pressed);
    EXPECT_FALSE(inputs[0].external);
    EXPECT_EQ(inputs[0].activation, settings::ShortcutActivation::push_to_talk);
    // 1500 ms is one second and 500,000,000 ns; a conversion that dropped the part below a second
    // would fail here.
    EXPECT_EQ(inputs[0].hold_threshold, std::chrono::seconds(1) + std::chrono::nanoseconds(500'000'000));
    EXPECT_FALSE(inputs[1].is_pressed);
    EXPECT_EQ(inputs[1].activation, settings::ShortcutActivation::toggle);
    EXPECT_EQ(inputs[2].binding_id, "transcribe_with_post_process");
    EXPECT_EQ(inputs[2].hotkey, "alt+shift+space");
    EXPECT_TRUE(routed.actions.empty());
}

// "cancel" needs both a press and a running recording, so each condition is also tried alone.
// "test" runs without a recording, and its release becomes a stop.
TEST(ShortcutDispatch, OtherBindingsRunTheirActionsAndCancelOnlyAPressWhileRecording) {
    struct Case {
        const char * id;
        bool pressed;
        bool recording;
        std::vector<std::string> actions;
    };
    const Case cases[] = {
        {"cancel", true, false, {}},
        {"cancel", false, true, {}},
        {"cancel", true, true, {"start cancel escape"}},
        {"test", true, false, {"start test escape"}},
        {"test", false, false, {"stop test escape"}},
    };
    for (const auto & c : cases) {
        // A new object for each case, so that actions noted by one case cannot satisfy the next.
        Routed routed;
        routed.recording = c.recording;
        shortcut::route_binding_event(routed.route, c.id, "escape", c.pressed);
        EXPECT_EQ(routed.actions, c.actions)
            << c.id << " pressed " << c.pressed << " recording " << c.recording;
        // The coordinator is present in these cases, so an event sent to it by mistake would show
        // up here.
        EXPECT_TRUE(routed.inputs().empty());
    }
}

// Neither event may run an action; each leaves exactly one warning, and the lines are compared in
// the order of the calls.
TEST(ShortcutDispatch, UnknownIdentifiersAndAMissingCoordinatorOnlyWarn) {
    shortcut::testing::TargetLog log(shortcut::handler_target);
    Routed routed(false);
    // Identifiers are case-sensitive: "Transcribe" is not taken for the dictation binding
    // "transcribe", so it is looked up as an action and not found.
    shortcut::route_binding_event(routed.route, "Transcribe", "option+space", true);
    // The known identifier reaches the coordinator branch, where the route holds a null pointer.
    shortcut::route_binding_event(routed.route, "transcribe", "option+space", false);
    EXPECT_TRUE(routed.actions.empty());
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "warning No action defined in ACTION_MAP for shortcut ID 'Transcribe'. Shortcut: "
                  "'option+space', Pressed: true",
                  "warning TranscriptionCoordinator is not initialized"}));
}

} // namespace
