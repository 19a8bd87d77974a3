// The manager thread of the shortcut bindings and its teardown, on a real X server.
#include "hotkeys/hotkeys.h"
#include "log_capture.h"
#include "x_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

namespace hotkeys {
namespace {

using testing::eventually;
using testing::FakeInput;
using testing::LogCapture;

using namespace testing::keycodes;

// One call of the dispatch callback, compared as a whole.
struct Dispatched {
    std::string binding_id;
    std::string hotkey_string;
    bool is_pressed;
    friend bool operator==(const Dispatched &, const Dispatched &) = default;
};

// Collects dispatch calls. The mutex is needed because the callback appends from another thread
// while the test reads.
struct Recorder {
    std::mutex mutex;
    std::vector<Dispatched> calls;
    // The returned callback keeps a pointer to this recorder, so the recorder has to outlive the
    // state that calls it. The tests declare it before the state, which is therefore destroyed
    // first.
    BindingDispatch dispatch() {
        return [this](const std::string & id, const std::string & hotkey, bool pressed) {
            std::lock_guard lock(mutex);
            calls.push_back({id, hotkey, pressed});
        };
    }
    // Returns a copy, so the caller can compare it without holding the lock while more calls
    // arrive.
    std::vector<Dispatched> snapshot() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

// One good binding, one that does not parse and one that repeats the first in another order. Each
// failure is logged by itself and stops neither the other bindings nor the start.
TEST(ManagerThread, BindingsFireWithTheirIdsAndStoredText) {
    LogCapture log;
    Recorder recorder;
    std::shared_ptr<TarvoKeysState> held;
    init_tarvo_keys_shortcuts(
        recorder.dispatch(),
        {{"transcribe", "Ctrl+Shift+Space"}, {"broken", "a+b"}, {"same", "shift+ctrl+space"}},
        [&](std::shared_ptr<TarvoKeysState> state) {
            held = std::move(state);
            return true;
        });
    ASSERT_TRUE(held);
    EXPECT_EQ(
        log.count("error Failed to register tarvo-keys shortcut broken during init: Failed to parse hotkey "
                  "'a+b': Invalid hotkey format: Multiple keys specified: already have a key, found 'b'"),
        1);
    EXPECT_EQ(
        log.count("error Failed to register tarvo-keys shortcut same during init: Failed to register hotkey: "
                  "Hotkey already registered: Ctrl+Shift+Space (id: HotkeyId(0))"),
        1);
    EXPECT_EQ(log.count("info tarvo-keys shortcuts initialized"), 1);

    ASSERT_TRUE(FakeInput().down(left_ctrl).down(left_shift).tap(space).up(left_shift).up(left_ctrl).send());
    ASSERT_TRUE(eventually([&] { return recorder.snapshot().size() == 2; }));
    EXPECT_EQ(recorder.snapshot(), (std::vector<Dispatched>{{"transcribe", "Ctrl+Shift+Space", true},
                                                            {"transcribe", "Ctrl+Shift+Space", false}}));

    // Removing an unknown binding counts as success.
    EXPECT_TRUE(held->unregister_binding("never-registered"));
    ASSERT_TRUE(held->unregister_binding("transcribe"));
    ASSERT_TRUE(held->register_binding("other", "f8"));
    // The old chord is sent ahead of F8. Were it still bound, its press would be the third call;
    // finding "other" at index 2 shows that it is gone.
    ASSERT_TRUE(
        FakeInput().down(left_ctrl).down(left_shift).tap(space).up(left_shift).up(left_ctrl).tap(f8).send());
    ASSERT_TRUE(eventually([&] { return recorder.snapshot().size() == 4; }));
    EXPECT_EQ(recorder.snapshot()[2], (Dispatched{"other", "f8", true}));
}

TEST(ManagerThread, ASecondStateIsRefusedAndItsThreadHasEndedWhenInitReturns) {
    Recorder first, second;
    std::shared_ptr<TarvoKeysState> held;
    auto install = [&](std::shared_ptr<TarvoKeysState> state) {
        // Refusing leaves the new state to be destroyed, and its thread must have ended before
        // init returns.
        if (held)
            return false;
        held = std::move(state);
        return true;
    };
    init_tarvo_keys_shortcuts(first.dispatch(), {{"transcribe", "f8"}}, install);
    // Starts after the first init, so the lines belong to the second one only.
    LogCapture log;
    init_tarvo_keys_shortcuts(second.dispatch(), {{"transcribe", "f9"}}, install);
    auto lines = log.lines();
    // Gives the index of the first matching line, or the number of lines if there is none, so a
    // comparison fails when its earlier line is missing.
    auto at = [&](const std::string & line) {
        return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    EXPECT_LT(at("info tarvo-keys manager thread shutting down"),
              at("info tarvo-keys manager thread stopped"));
    EXPECT_LT(at("info tarvo-keys manager thread stopped"), at("info tarvo-keys shortcuts initialized"));
    ASSERT_TRUE(FakeInput().tap(f8).send());
    ASSERT_TRUE(eventually([&] { return first.snapshot().size() == 2; }));
    EXPECT_TRUE(second.snapshot().empty());
}

TEST(ManagerThread, WithoutAListenerInitStillSucceedsAndEveryBindingFails) {
    // Changes the environment of the whole process, so tests that need the X server have to run in
    // another one.
    unsetenv("DISPLAY");
    LogCapture log;
    Recorder recorder;
    std::shared_ptr<TarvoKeysState> held;
    init_tarvo_keys_shortcuts(recorder.dispatch(), {{"transcribe", "f8"}, {"cancel_like", "escape"}},
                              [&](std::shared_ptr<TarvoKeysState> state) {
                                  held = std::move(state);
                                  return true;
                              });
    EXPECT_EQ(
        log.count(
            "error Failed to create HotkeyManager: Failed to create event tap: no X display (DISPLAY is "
            "not set; a Wayland session needs XWayland)"),
        1);
    // Either message may come, depending on timing: the command cannot be sent once the thread has
    // ended, and if it went out just before, the answer never arrives.
    long failed = 0;
    for (auto & line : log.lines())
        failed += line.starts_with("error Failed to register tarvo-keys shortcut ") &&
                  (line.ends_with("Failed to send register command") ||
                   line.ends_with("Failed to receive register response"));
    EXPECT_EQ(failed, 2);
    EXPECT_EQ(log.count("info tarvo-keys shortcuts initialized"), 1);
    // By now the thread is gone, so sending itself fails and one message is left.
    EXPECT_EQ(held->register_binding("late", "f9").error(), "Failed to send register command");
    EXPECT_EQ(held->unregister_binding("late").error(), "Failed to send unregister command");
    // A fresh capture, so that it holds only what the reset below logs.
    LogCapture teardown;
    held.reset(); // the manager thread ended long ago: nothing to wait for, nothing to say
    EXPECT_TRUE(teardown.lines().empty());
}

} // namespace
} // namespace hotkeys
