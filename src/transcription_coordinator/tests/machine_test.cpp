/*
 * Checks the state machine on a fake clock, without a thread or any sleeping. A test builds a
 * fixture, feeds it presses, releases, cancels and pipeline ends at millisecond instants, and
 * compares the fake ports' log or the machine's phase with what it expects. Within one fixture the
 * instants must not go backwards, because each step first moves the clock and fires the held
 * releases due by then. The tests go from the activation modes through presses while busy and
 * cancels to starts that fail.
 */
#include "transcription_coordinator/machine.h"

#include "fake_ports.h"

#include <gtest/gtest.h>

namespace sonvera::transcription_coordinator {
namespace {

using namespace std::chrono_literals;
using testing::FakePorts;
using Lines = std::vector<std::string>;

constexpr auto toggle = ShortcutActivation::toggle;
constexpr auto ptt = ShortcutActivation::push_to_talk;
constexpr auto hot = ShortcutActivation::hold_or_toggle;

// A machine on a fake clock: `at(ms)` moves the clock, and every held release whose deadline has passed
// times out first, as the thread's receive would.
struct Fixture {
    // The machine keeps a reference to these ports, so they are declared first and destroyed last.
    FakePorts ports;
    CoordinatorMachine machine{ports};
    Instant now{};

    void at(int ms) {
        const Instant target = Instant{} + std::chrono::milliseconds(ms);
        // The deadline is read again on each turn, as a timeout changes it. A deadline equal to
        // the target counts as passed: a release at 2000 is held until 2050, so it fires on
        // at(2050) but not on at(2049).
        while (machine.deadline() && *machine.deadline() <= target) {
            now = *machine.deadline();
            machine.handle_timeout();
        }
        // Set after the loop, so that the next message carries its own instant and not that of the
        // last timeout.
        now = target;
    }
    void input(int ms, const char * binding, bool pressed, ShortcutActivation activation,
               std::chrono::milliseconds threshold = 0ms, bool external = false) {
        // Moving the clock first settles a release due at or before this instant ahead of the new
        // input, which is the order the message would meet on the thread.
        at(ms);
        // The values follow the field order of CoordinatorInput. The two flags stand side by side,
        // pressed before external, so swapping them would still compile.
        machine.handle(CoordinatorInput{binding, "ctrl+space", threshold, pressed, external, activation},
                       now);
    }
    void press(int ms, ShortcutActivation a, std::chrono::milliseconds t = 0ms) {
        input(ms, "transcribe", true, a, t);
    }
    void release(int ms, ShortcutActivation a, std::chrono::milliseconds t = 0ms) {
        input(ms, "transcribe", false, a, t);
    }
    void finished(int ms) {
        at(ms);
        machine.handle(PipelineFinishedMessage{}, now);
    }
    void cancel(int ms, bool was_active) {
        at(ms);
        machine.handle(CancelMessage{was_active}, now);
    }
    bool idle() const { return std::holds_alternative<PhaseIdle>(machine.phase()); }
    bool processing() const { return std::holds_alternative<PhaseProcessing>(machine.phase()); }
};

TEST(CoordinatorModes, ToggleStartsLockedIgnoresReleaseAndStopsOnNextPress) {
    Fixture f;
    f.press(0, toggle);
    f.release(100, toggle);
    // Well past 150, when a release held from 100 would have fallen due, so the unchanged log
    // shows that the release had no effect.
    f.at(500);
    EXPECT_EQ(f.ports.lines(), (Lines{"start transcribe", "started", "locked"}));
    f.press(1000, toggle);
    EXPECT_EQ(f.ports.lines(),
              (Lines{"start transcribe", "started", "locked", "stop transcribe", "stopped"}));
    EXPECT_TRUE(f.processing());
}

TEST(CoordinatorModes, PushToTalkStopsFiftyMillisecondsAfterTheRelease) {
    Fixture f;
    f.press(0, ptt);
    f.release(2000, ptt);
    // One millisecond before the held release falls due at 2000 + 50 = 2050; the recording must
    // still run here.
    f.at(2049);
    EXPECT_EQ(f.ports.lines(), (Lines{"start transcribe", "started"}));
    f.at(2050);
    EXPECT_EQ(f.ports.lines(), (Lines{"start transcribe", "started", "stop transcribe", "stopped"}));
}

TEST(CoordinatorModes, ALostMicrophoneStopsTheRecordingAtOnceAndTheLaterReleaseIsIgnored) {
    Fixture f;
    f.press(0, ptt);
    f.at(2500);
    f.machine.handle(RecordingLostMessage{"other"}, f.now); // not the recording under way
    EXPECT_EQ(f.ports.lines(), (Lines{"start transcribe", "started"}));
    f.machine.handle(RecordingLostMessage{"transcribe"}, f.now);
    EXPECT_EQ(f.ports.lines(), (Lines{"start transcribe", "started", "stop transcribe", "stopped"}));
    EXPECT_TRUE(f.processing());
    f.release(6000, ptt);
    // A release held from 6000 would fall due at 6050, so waiting until 7000 also rules out a late
    // stop.
    f.at(7000);
    EXPECT_EQ(f.ports.lines().size(), 4u) << "the key's release stops nothing more";
    f.finished(8000);
    EXPECT_TRUE(f.idle());
    // Nothing happens when no recording is under way.
    f.machine.handle(RecordingLostMessage{"transcribe"}, f.now);
    EXPECT_EQ(f.ports.lines().size(), 4u);
}

TEST(CoordinatorModes, ReleaseThenPressWithinTheHoldBackIsABounce) {
    Fixture f;
    f.press(0, ptt);
    f.release(1000, ptt);
    // Comes 20 ms after the release, before its deadline at 1050, so it withdraws the held release
    // and the recording runs on.
    f.press(1020, ptt);
    f.at(3000);
    EXPECT_EQ(f.ports.lines(), (Lines{"start transcribe", "started"}));
    EXPECT_FALSE(f.idle());
    f.press(3100, ptt); // still held: ignored
    EXPECT_EQ(f.ports.lines().size(), 2u);
}

TEST(CoordinatorModes, HoldOrToggleTapLocksAndLongHoldStops) {
    {
        Fixture f;
        f.press(0, hot, 300ms);
        // The key was down for 150 ms, less than the 300 ms threshold, so this is a tap. That is
        // settled when the held release falls due at 150 + 50 = 200, which is why the lock is
        // missing at 199.
        f.release(150, hot, 300ms);
        f.at(199);
        EXPECT_EQ(f.ports.lines(), (Lines{"start transcribe", "started"}));
        f.at(200);
        EXPECT_EQ(f.ports.lines(), (Lines{"start transcribe", "started", "locked"}));
        f.release(5000, hot, 300ms); // releases of a locked recording do nothing
        f.press(6000, hot, 300ms);
        EXPECT_EQ(f.ports.lines(),
                  (Lines{"start transcribe", "started", "locked", "stop transcribe", "stopped"}));
    }
    {
        Fixture f;
        f.press(0, hot, 300ms);
        // Held for 1000 ms, over the 300 ms threshold, so the deadline at 1050 brings a stop
        // instead of a lock.
        f.release(1000, hot, 300ms);
        f.at(1100);
        EXPECT_EQ(f.ports.lines(), (Lines{"start transcribe", "started", "stop transcribe", "stopped"}));
    }
}

TEST(CoordinatorModes, KeyPressesAreDebouncedButExternalTogglesAreNot) {
    Fixture keys;
    keys.press(0, toggle);
    // Only 10 ms after the first press and so inside the 30 ms debounce. Had it counted, it would
    // have stopped the toggled recording.
    keys.press(10, toggle);
    EXPECT_EQ(keys.ports.lines(), (Lines{"start transcribe", "started", "locked"}));
    keys.press(40, toggle); // 40 ms after the last press that counted
    EXPECT_TRUE(keys.processing());

    Fixture signals;
    signals.input(0, "transcribe", true, toggle, 0ms, true);
    // The same 10 ms gap as above, but the external flag lets the second toggle through, and it
    // stops the recording.
    signals.input(10, "transcribe", true, toggle, 0ms, true);
    EXPECT_EQ(signals.ports.lines(),
              (Lines{"start transcribe", "started", "locked", "stop transcribe", "stopped"}));
}

TEST(CoordinatorModes, AnotherBindingCannotStopOrStartWhileOneRecords) {
    Fixture f;
    f.press(0, toggle);
    // The hotkey text is the same for both inputs; it is the binding id that differs and keeps
    // this press from stopping the recording.
    f.input(100, "transcribe_with_post_process", true, toggle);
    EXPECT_EQ(f.ports.lines(), (Lines{"start transcribe", "started", "locked"}));
}

TEST(CoordinatorBusy, PressWhileProcessingIsRememberedOnceAndStartsWithItsOwnInstant) {
    Fixture f;
    f.press(0, toggle);
    f.press(1000, toggle);
    // The second press left the machine processing, so this one is kept in remembered() until the
    // pipeline ends.
    f.press(1500, toggle);
    ASSERT_TRUE(f.machine.remembered());
    f.input(1600, "transcribe_with_post_process", true, toggle); // another binding is already pending
    EXPECT_EQ(f.machine.remembered()->binding_id, "transcribe");
    f.finished(3000);
    const auto & recording = std::get<PhaseRecording>(f.machine.phase());
    // The start is dated to the press at 1500, not to the pipeline's end at 3000, so the time
    // spent waiting counts as part of the recording's hold.
    EXPECT_EQ(recording.started_at, Instant{} + 1500ms);
    EXPECT_EQ(f.ports.lines(), (Lines{"start transcribe", "started", "locked", "stop transcribe", "stopped",
                                      "start transcribe", "started", "locked"}));
    // The machine is recording by now. The message still returns it to idle, without running a
    // stop or emitting an event, so the log stays at eight lines.
    f.finished(3100); // a second end starts nothing more
    EXPECT_TRUE(f.idle());
    EXPECT_EQ(f.ports.lines().size(), 8u);
}

TEST(CoordinatorBusy, SecondTapWithdrawsTheRememberedPress) {
    Fixture f;
    f.press(0, toggle);
    f.press(1000, toggle);
    f.press(1500, toggle);
    // Same binding, 100 ms later and so past the debounce: it takes back the press remembered at
    // 1500 instead of adding another.
    f.press(1600, toggle);
    EXPECT_FALSE(f.machine.remembered());
    f.finished(2000);
    EXPECT_TRUE(f.idle());
}

TEST(CoordinatorBusy, ReleaseWhileBusyForgetsAPushToTalkPressAndLocksAHoldOrToggleTap) {
    {
        Fixture f;
        f.press(0, ptt);
        f.release(1000, ptt);
        f.at(1100);
        ASSERT_TRUE(f.processing());
        f.press(1200, ptt);
        // The hold-back applies to a remembered press too: it survives until 1400 + 50 = 1450 and
        // is then forgotten, so the pipeline's end starts nothing.
        f.release(1400, ptt);
        f.at(1449);
        EXPECT_TRUE(f.machine.remembered());
        f.at(1450);
        EXPECT_FALSE(f.machine.remembered());
        f.finished(2000);
        EXPECT_TRUE(f.idle());
    }
    {
        Fixture f;
        f.press(0, hot, 300ms);
        f.release(1000, hot, 300ms);
        f.at(1100);
        f.press(1200, hot, 300ms);
        // Down for 100 ms, under the 300 ms threshold. At 1350 the remembered press is kept and
        // marked locked, so the recording that starts at 2000 is locked from the beginning
        // although the key is long up.
        f.release(1300, hot, 300ms);
        f.at(1400);
        ASSERT_TRUE(f.machine.remembered());
        EXPECT_TRUE(f.machine.remembered()->locked);
        f.finished(2000);
        EXPECT_EQ(f.ports.lines(), (Lines{"start transcribe", "started", "stop transcribe", "stopped",
                                          "start transcribe", "started", "locked"}));
    }
}

TEST(CoordinatorCancel, AtEachStage) {
    struct Case {
        const char * name;
        int presses; // toggle presses before the cancel: 0 idle, 1 recording, 2 processing
        bool was_active;
        bool emits;
        bool idle_after;
    };
    // While idle, or recording, the event depends on was_active: a recording that never reached
    // the recorder goes back to idle in silence. While processing, the event goes out even with
    // was_active false, but the phase stays, since the pipeline's end is still to come.
    const Case cases[] = {
        {"idle, nothing active", 0, false, false, true},
        {"idle, recorder was active", 0, true, true, true},
        {"recording", 1, true, true, true},
        {"recording that had not reached the recorder", 1, false, false, true},
        {"processing", 2, false, true, false},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        for (int i = 0; i < c.presses; ++i)
            f.press(i * 1000, toggle);
        const auto before = f.ports.lines().size();
        f.cancel(5000, c.was_active);
        const auto lines = f.ports.lines();
        EXPECT_EQ(lines.size(), before + (c.emits ? 1 : 0));
        if (c.emits) {
            EXPECT_EQ(lines.back(), "cancelled");
        }
        EXPECT_EQ(f.idle(), c.idle_after);
    }
}

TEST(CoordinatorCancel, ClearsHeldReleaseAndRememberedPress) {
    Fixture f;
    f.press(0, ptt);
    f.release(1000, ptt);
    // The release is held until 1050 at this point. If the cancel left it in place, moving to 2000
    // would fire it on a recording that has already ended.
    f.cancel(1010, true);
    EXPECT_FALSE(f.machine.pending_release());
    f.at(2000);
    EXPECT_EQ(f.ports.lines(), (Lines{"start transcribe", "started", "cancelled"}));

    Fixture busy;
    busy.press(0, toggle);
    busy.press(1000, toggle);
    busy.press(1500, toggle);
    // The cancel drops the press remembered at 1500, so the pipeline's end leads to idle and not
    // to a new recording.
    busy.cancel(1600, false);
    EXPECT_FALSE(busy.machine.remembered());
    busy.finished(2000);
    EXPECT_TRUE(busy.idle());
}

TEST(CoordinatorDispatch, StartThatDoesNotRecordOrHasNoActionStaysIdle) {
    Fixture f;
    // The action still runs and returns true, but is_recording() then answers false. The machine
    // goes by that answer, so it emits no "started" and stays ready for the next press.
    f.ports.start_records = false;
    f.press(0, toggle);
    EXPECT_TRUE(f.idle());
    EXPECT_EQ(f.ports.lines(), (Lines{"start transcribe"}));
    f.ports.start_records = true;
    f.press(1000, toggle);
    EXPECT_EQ(f.ports.lines(), (Lines{"start transcribe", "start transcribe", "started", "locked"}));

    Fixture unknown;
    // This id is not in the fake's known set, so run_action returns false before it logs anything.
    unknown.input(0, "from_a_newer_settings_file", true, toggle);
    EXPECT_TRUE(unknown.idle());
    EXPECT_TRUE(unknown.ports.lines().empty());
}

} // namespace
} // namespace sonvera::transcription_coordinator
