// The secure-input monitor and its fallback with a probe that turns Secure Event Input on (this platform
// has no such mode), on a private X server: the shadows are real key grabs and their presses are
// pressed through xdotool.
#include "secure_input/fallback.h"
#include "secure_input/holder.h"
#include "secure_input/monitor.h"
#include "secure_input/status.h"
#include "shortcut/main_thread.h"
#include "shortcut/startup.h"
#include "shortcut_test_app.h"
#include "json/writer.h"

#include <glib.h>
#include <gtest/gtest.h>

namespace {

using namespace sonvera;
using namespace std::chrono_literals;
using shortcut::testing::TargetLog;
using shortcut::testing::TestApp;

// Covers the parsers first, then the order of the two tool runs with a recording runner.
TEST(SecureInputHolder, ThePidOfTheRegistryNamedByItsLastPathComponent) {
    EXPECT_EQ(secure_input::holder_pid_from_registry(
                  "  | \"a\"=1\n  | \"kCGSSessionSecureInputPID\"=412,\"x\"=9\n"),
              412);
    EXPECT_EQ(secure_input::holder_pid_from_registry("\"kCGSSessionSecureInputPID\"=none"), std::nullopt);
    // The number doesn't fit into 32 bits, which must give no pid and not a truncated one.
    EXPECT_EQ(secure_input::holder_pid_from_registry("\"kCGSSessionSecureInputPID\"=99999999999"),
              std::nullopt);
    EXPECT_EQ(secure_input::holder_pid_from_registry("no key here"), std::nullopt);
    EXPECT_EQ(secure_input::process_name_from_ps(" /System/Library/CoreServices/loginwindow\n"),
              "loginwindow");
    EXPECT_EQ(secure_input::process_name_from_ps("Terminal"), "Terminal");
    EXPECT_EQ(secure_input::process_name_from_ps("  \n"), "(process no longer running)");

    std::vector<std::vector<std::string>> ran;
    auto holder = secure_input::find_secure_input_holder([&](const std::vector<std::string> & argv) {
        ran.push_back(argv);
        // The ps run fails here while ioreg succeeds: the holder must survive with its pid and the
        // placeholder name.
        return argv[0] == "ioreg" ? std::optional<std::string>("\"kCGSSessionSecureInputPID\"=77")
                                  : std::optional<std::string>();
    });
    EXPECT_EQ(holder, (secure_input::Holder{77, "(process no longer running)"}));
    EXPECT_EQ(ran, (std::vector<std::vector<std::string>>{{"ioreg", "-l", "-w", "0"},
                                                          {"ps", "-o", "comm=", "-p", "77"}}));
    // This platform has no registry tool: no holder.
    EXPECT_EQ(secure_input::find_secure_input_holder(), std::nullopt);
}

TEST(SecureInputFallback, BindingsAreShadowedWidenedOrLeftOut) {
    using Kind = secure_input::Classification::Kind;
    // Built from the enumerator and turned into text by the library, so the case doesn't depend on
    // how a mouse button is spelt.
    hotkeys::Hotkey mouse{{hotkeys::Modifiers::SHIFT}, hotkeys::Key::MouseMiddle};
    struct Case {
        std::string text;
        Kind kind;
        std::string shadow;
        bool degraded;
    };
    // One row for each outcome, with three for shadows: both sides allowed, one side widened, and
    // no modifier at all.
    const Case cases[] = {
        {"option+space", Kind::shadow, "option+space", false},
        {"option_left+space", Kind::shadow, "option+space", true},
        {"escape", Kind::shadow, "escape", false},
        {"fn+f5", Kind::uncovered_fn, "", false},
        {"option_left", Kind::immune_modifier_only, "", false},
        {mouse.to_hotkey_string(), Kind::immune_mouse, "", false},
        {"option+nosuchkey", Kind::uncovered_unparseable, "", false},
    };
    for (const auto & c : cases) {
        auto found = secure_input::classify_binding(c.text);
        EXPECT_EQ(found.kind, c.kind) << c.text;
        EXPECT_EQ(found.shadow_text, c.shadow) << c.text;
        EXPECT_EQ(found.degraded, c.degraded) << c.text;
    }
}

// A probe that the test can switch at will. Install it before polling, as probe_of otherwise falls
// back to the platform's, which answers off.
struct FakeProbe {
    // Shared, because the installed lambda keeps its own reference and may outlive this object.
    std::shared_ptr<std::atomic<bool>> on = std::make_shared<std::atomic<bool>>(false);
    void install(desktop::App & app) {
        app.manage(std::make_shared<secure_input::SecureInputProbe>(secure_input::SecureInputProbe{
            [on = on] { return on->load(); },
            [] {
                return std::optional<secure_input::Holder>(secure_input::Holder{4242, "loginwindow"});
            }}));
    }
};

std::string status_json(desktop::App & app) {
    return *json::write(secure_input::to_json(secure_input::secure_input_status(app)));
}

// Walks one episode from start to end: waiting, engaging, a press through the shadow, the cancel
// binding coming and going, and the release.
TEST(SecureInputMonitor, AnEpisodeEngagesTheFallbackAtTheFourthPollAndEndsIt) {
    TestApp test;
    FakeProbe probe;
    probe.install(test.app());
    auto state = test.app().manage(std::make_shared<secure_input::SecureInputState>());
    test.app().manage(std::make_shared<shortcut::ShortcutsInitialized>());
    // Must match the name used by secure_input_log, or no line is captured.
    TargetLog log("tarvo_app_lib::secure_input::imp");

    // Times are passed in as offsets from t0, so the threshold is reached without real waiting.
    const auto t0 = std::chrono::steady_clock::now();
    probe.on->store(true);
    for (auto at : {0s, 1s, 2s}) {
        secure_input::poll_secure_input(test.app(), t0 + at);
        EXPECT_FALSE(state->sustained.load()) << at.count();
    }
    // The holder is known from the first poll on, although the episode isn't sustained yet and no
    // shadow exists.
    EXPECT_EQ(
        status_json(test.app()),
        R"({"enabled":true,"sustained":false,"culprit_pid":4242,"culprit_name":"loginwindow",)"
        R"("fallback_active":false,"covered_bindings":[],"degraded_bindings":[],"uncovered_bindings":[],)"
        R"("recorder_blocked":false})");
    // Exactly 3 seconds after the first poll: the threshold itself already counts as sustained.
    secure_input::poll_secure_input(test.app(), t0 + 3s);
    EXPECT_TRUE(state->sustained.load());
    EXPECT_TRUE(log.has("info SecureInput ENABLED (held by pid 4242 'loginwindow')"));
    EXPECT_TRUE(
        log.has("warning SecureInput held for 3s — keyed shortcuts are blocked; activating fallback"));
    EXPECT_TRUE(log.has("info SecureInput fallback: 'transcribe' registered via Carbon as 'option+space'"));
    EXPECT_TRUE(log.has("info SecureInput fallback active: 1 covered, 0 degraded, 0 uncovered, 0 immune "
                        "(user impact: false)"));
    // The default binding allows either side of the modifier, so it is listed as covered and not
    // as degraded.
    EXPECT_EQ(status_json(test.app()),
              R"({"enabled":true,"sustained":true,"culprit_pid":4242,"culprit_name":"loginwindow",)"
              R"("fallback_active":true,"covered_bindings":["transcribe"],"degraded_bindings":[],)"
              R"("uncovered_bindings":[],"recorder_blocked":false})");

    // The shadow's press reaches the same handler as the key library's.
    auto inputs = test.tap("alt+space");
    ASSERT_FALSE(inputs.empty());
    EXPECT_EQ(inputs[0].binding_id, "transcribe");
    EXPECT_TRUE(inputs[0].is_pressed);

    // Nothing changed: nothing is registered again. A recording brings the cancel binding's shadow.
    secure_input::reconcile_secure_input_fallback(test.app());
    EXPECT_TRUE(log.has("debug SecureInput fallback: 'transcribe' still registered via Carbon as "
                        "'option+space', left untouched"));
    secure_input::set_secure_input_cancel_active(test.app(), true);
    // The mark starts a run on the blocking pool, so its result has to be waited for. The ids
    // appear in the order in which the settings' bindings are iterated.
    EXPECT_TRUE(test.wait_for([&] {
        return status_json(test.app()).find(R"("covered_bindings":["cancel","transcribe"])") !=
               std::string::npos;
    }));
    secure_input::set_secure_input_cancel_active(test.app(), false);
    // The removal line shows that just the cancel shadow went while the one for transcribe was
    // left registered.
    EXPECT_TRUE(test.wait_for([&] {
        return log.has("info SecureInput fallback reconciling: removing 1 Carbon shadow(s), keeping 1");
    }));

    probe.on->store(false);
    secure_input::poll_secure_input(test.app(), t0 + 4s);
    EXPECT_TRUE(log.has("info SecureInput DISABLED"));
    EXPECT_FALSE(state->sustained.load());
    EXPECT_EQ(
        status_json(test.app()),
        R"({"enabled":false,"sustained":false,"culprit_pid":null,"culprit_name":null,)"
        R"("fallback_active":false,"covered_bindings":[],"degraded_bindings":[],"uncovered_bindings":[],)"
        R"("recorder_blocked":false})");
    // The grab is really gone: the same key press no longer produces an input.
    EXPECT_TRUE(test.tap("alt+space").empty());
}

// Guards against a deadlock: one thread holds reconcile_lock and needs the main thread, while the
// main thread wants reconcile_lock. A plain lock in the reconcile run would leave both waiting for
// ever.
TEST(SecureInputMonitor, AMainThreadRunWaitsWithoutStoppingTheMainThread) {
    TestApp test;
    FakeProbe probe;
    probe.install(test.app());
    probe.on->store(true);
    auto state = test.app().manage(std::make_shared<secure_input::SecureInputState>());
    // Set directly, which skips the polls; the reconcile run looks at this flag and not at the
    // elapsed time.
    state->sustained.store(true);
    test.app().manage(std::make_shared<shortcut::ShortcutsInitialized>());
    // The monitor's run holds the lock while its registration waits for the main thread, and the main
    // thread, inside a turn of its loop, asks for a run of its own meanwhile.
    std::atomic<bool> holding{false}, entered{false}, finished{false};
    std::thread monitor([&] {
        std::lock_guard lock(state->reconcile_lock);
        holding = true;
        // Waits until the main thread is inside its callback, so the call below can't be served by
        // an idle main loop before the two collide.
        while (!entered.load())
            std::this_thread::yield();
        // Returns once the main thread has run the empty function, and until then reconcile_lock
        // stays held.
        shortcut::run_on_main(test.app(), [] {});
    });
    // The callback may be queued only after the lock is taken, or the main thread could finish its
    // run without meeting any contention.
    while (!holding.load())
        std::this_thread::yield();
    // g_idle_add takes a plain function pointer, so the lambda can't capture and gets what it
    // needs through this struct. It lives on the test's stack and must outlast the callback.
    struct Turn {
        desktop::App * app;
        std::atomic<bool> * entered;
        std::atomic<bool> * finished;
    } turn{&test.app(), &entered, &finished};
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto * t = static_cast<Turn *>(data);
            *t->entered = true;
            secure_input::reconcile_secure_input_fallback(*t->app);
            *t->finished = true;
            // Removes the idle source after one turn; otherwise the callback would run again and
            // again.
            return G_SOURCE_REMOVE;
        },
        &turn);
    EXPECT_TRUE(test.wait_for([&] { return finished.load(); }));
    monitor.join();
    // Finishing isn't enough: the main thread's own run must also have registered the shadow.
    EXPECT_NE(status_json(test.app()).find(R"("covered_bindings":["transcribe"])"), std::string::npos);
}

// Three situations that must leave nothing registered: an episode that is too short, shortcuts
// that aren't initialised, and the other keyboard implementation.
TEST(SecureInputMonitor, AShortEpisodeAndUninitializedShortcutsRegisterNothing) {
    // A one-sided modifier, so that the shadow registered later is a widened one and counts as
    // degraded. ShortcutsInitialized is deliberately not managed yet.
    TestApp test(
        [](settings::AppSettings & s) { s.bindings["transcribe"].current_binding = "option_left+space"; });
    FakeProbe probe;
    probe.install(test.app());
    auto state = test.app().manage(std::make_shared<secure_input::SecureInputState>());
    TargetLog log("tarvo_app_lib::secure_input::imp");
    const auto t0 = std::chrono::steady_clock::now();

    probe.on->store(true);
    secure_input::poll_secure_input(test.app(), t0);
    secure_input::poll_secure_input(test.app(), t0 + 1s);
    probe.on->store(false);
    // Ends the episode after 2 seconds, below the threshold, so no line about the fallback may
    // appear.
    secure_input::poll_secure_input(test.app(), t0 + 2s);
    EXPECT_TRUE(log.has("info SecureInput DISABLED"));
    for (auto & line : log.lines())
        EXPECT_EQ(line.find("fallback"), std::string::npos) << line;

    // Sustained before the shortcuts are initialised: deferred; the run after initialisation shadows.
    probe.on->store(true);
    // A new episode counts from its own start: 10s begins it and 13s reaches the threshold,
    // regardless of the earlier one.
    for (auto at : {10s, 11s, 12s, 13s})
        secure_input::poll_secure_input(test.app(), t0 + at);
    EXPECT_TRUE(state->sustained.load());
    EXPECT_TRUE(log.has("debug SecureInput fallback deferred until shortcuts are initialized"));
    EXPECT_NE(status_json(test.app()).find(R"("fallback_active":false)"), std::string::npos);
    test.app().manage(std::make_shared<shortcut::ShortcutsInitialized>());
    // Called directly because another poll wouldn't do it: with sustained already set,
    // poll_secure_input returns before reconciling.
    secure_input::reconcile_secure_input_fallback(test.app());
    EXPECT_TRUE(log.has("info SecureInput fallback: 'transcribe' registered via Carbon as 'option+space' "
                        "(widened to either side)"));
    EXPECT_TRUE(log.has("info SecureInput fallback active: 0 covered, 1 degraded, 0 uncovered, 0 immune "
                        "(user impact: true)"));

    // The global-shortcut service selected: every shadow goes.
    test.change([](settings::AppSettings & s) {
        s.keyboard_implementation = settings::KeyboardImplementation::os_shortcuts;
    });
    // Sustained is still set here; the changed keyboard implementation alone makes the run
    // inactive, which empties the wanted list.
    secure_input::reconcile_secure_input_fallback(test.app());
    EXPECT_NE(status_json(test.app())
                  .find(R"("fallback_active":false,"covered_bindings":[],"degraded_bindings":[])"),
              std::string::npos);
}

} // namespace
