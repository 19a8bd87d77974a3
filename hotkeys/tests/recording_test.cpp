// Hotkey recording on a real X server: raw keys go to the settings window until a stop, the time limit,
// or the window closing or reloading.
#include "hotkeys/recording.h"
#include "log_capture.h"
#include "x_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace hotkeys {
namespace {

using testing::eventually;
using testing::FakeInput;
using testing::LogCapture;

using namespace testing::keycodes;

// Plays the settings window for the recorder. A recording calls it from its own thread while the
// test thread reads and flips it, so the list sits behind a mutex and the two switches are
// atomics.
struct FakeWindow : RecordingWindow {
    std::mutex mutex;
    std::vector<std::string> sent;
    std::atomic<std::uint64_t> page_id{1};
    std::atomic<bool> open{true};

    std::expected<void, std::string> send(const TarvoKeysEvent & event) override {
        std::lock_guard lock(mutex);
        sent.push_back(to_json(event));
        return {};
    }
    // A closed window gives nullopt and a reload gives a new number; the tests flip open or raise
    // page_id to act out either one.
    std::optional<std::uint64_t> page() override {
        if (!open)
            return std::nullopt;
        return page_id.load();
    }
    // Returns a copy made under the lock, so a test can compare it while further keys may still
    // arrive.
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return sent;
    }
};

// Holds the answers the hooks give and counts their calls. The lambdas keep a raw pointer to the
// Host, so each test declares it before the state: locals are destroyed in reverse order, and the
// state with its threads goes first.
struct Host {
    std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
    std::atomic<bool> key_library{true};
    std::atomic<bool> secure_input{false};
    std::atomic<int> suspended{0};
    std::atomic<int> resumed{0};
    RecordingHooks hooks() {
        return RecordingHooks{
            .key_library_selected = [this] { return key_library.load(); },
            .secure_input_refuses = [this] { return secure_input.load(); },
            .suspend_all_shortcuts = [this] { ++suspended; },
            .resume_all_shortcuts = [this] { ++resumed; },
            .window = window,
        };
    }
};

// The callback ignores its arguments because these tests look at recordings, not at shortcuts
// firing.
std::shared_ptr<TarvoKeysState> make_state() {
    return TarvoKeysState::start([](const std::string &, const std::string &, bool) {});
}

TEST(TarvoKeysEvent, PayloadOfOneKeyChange) {
    using M = Modifiers;
    // A modifier bound to one side shows up only in hotkey_string: left option gives an empty
    // modifiers list but "option_left+space".
    EXPECT_EQ(to_json(tarvo_keys_event({Modifiers{M::OPT_LEFT}, Key::Space, true, std::nullopt})),
              R"({"modifiers":[],"key":"space","is_key_down":true,"hotkey_string":"option_left+space"})");
    // Here left option is the modifier that changed, and none is held any more. The payload does
    // not name the changed one: the key is null and the string empty.
    EXPECT_EQ(to_json(tarvo_keys_event({Modifiers{}, std::nullopt, false, Modifiers{M::OPT_LEFT}})),
              R"({"modifiers":[],"key":null,"is_key_down":false,"hotkey_string":""})");
    EXPECT_EQ(
        to_json(tarvo_keys_event({Modifiers{M::CTRL | M::SHIFT_LEFT | M::CMD}, Key::KeypadEnter, true, {}})),
        R"({"modifiers":["ctrl","command"],"key":"keypadenter","is_key_down":true,)"
        R"("hotkey_string":"ctrl+shift_left+command+keypadenter"})");
}

TEST(Recording, ForwardsRawKeysToTheSettingsWindowUntilStopped) {
    Host host;
    auto state = make_state();
    auto hooks = host.hooks();
    ASSERT_TRUE(start_tarvo_keys_recording(hooks, state.get(), "transcribe"));
    EXPECT_EQ(host.suspended, 1);
    EXPECT_EQ(*state->recording_binding_id, "transcribe");
    // The refused second start suspends the shortcuts and resumes them again itself, hence two
    // suspensions against one resume while the first recording still runs.
    EXPECT_EQ(start_tarvo_keys_recording(hooks, state.get(), "transcribe").error(), "Already recording");
    EXPECT_EQ(host.suspended, 2);
    EXPECT_EQ(host.resumed, 1);

    // Four key changes: option down, space down, space up, option up. Each must arrive as one
    // event.
    ASSERT_TRUE(FakeInput().down(left_alt).tap(space).up(left_alt).send());
    // send() returns once the X server has the input, which says nothing about the window having
    // received it yet, so the test polls.
    ASSERT_TRUE(eventually([&] { return host.window->snapshot().size() == 4; }));
    std::vector<std::string> want = {
        R"({"modifiers":[],"key":null,"is_key_down":true,"hotkey_string":"option_left"})",
        R"({"modifiers":[],"key":"space","is_key_down":true,"hotkey_string":"option_left+space"})",
        R"({"modifiers":[],"key":"space","is_key_down":false,"hotkey_string":"option_left+space"})",
        R"({"modifiers":[],"key":null,"is_key_down":false,"hotkey_string":""})",
    };
    EXPECT_EQ(host.window->snapshot(), want);

    // The stop adds the second resume, which balances the two suspensions counted above.
    ASSERT_TRUE(stop_tarvo_keys_recording(hooks, state.get()));
    EXPECT_FALSE(state->recording_active);
    EXPECT_FALSE(state->recording_listener);
    EXPECT_FALSE(state->recording_binding_id);
    EXPECT_FALSE(state->recording_thread.joinable());
    EXPECT_EQ(host.resumed, 2);
    ASSERT_TRUE(FakeInput().tap(space).send());
    // That nothing arrives cannot be polled for, so a stray key gets 50 ms to show up before the
    // count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(host.window->snapshot().size(), 4u);

    // A second recording starts cleanly after the first.
    ASSERT_TRUE(start_tarvo_keys_recording(hooks, state.get(), "cancel"));
    ASSERT_TRUE(stop_tarvo_keys_recording(hooks, state.get()));
}

TEST(Recording, RefusalsComeInOrderAndTouchNoBindings) {
    Host host;
    auto state = make_state();
    auto hooks = host.hooks();
    // Both obstacles are set at once, so the error that comes back shows which check runs first:
    // the library check, then secure input, then the missing state.
    host.key_library = false;
    host.secure_input = true;
    EXPECT_EQ(start_tarvo_keys_recording(hooks, state.get(), "x").error(),
              "tarvo-keys is not the active keyboard implementation");
    EXPECT_EQ(stop_tarvo_keys_recording(hooks, state.get()).error(),
              "tarvo-keys is not the active keyboard implementation");
    host.key_library = true;
    EXPECT_EQ(start_tarvo_keys_recording(hooks, state.get(), "x").error(), "secure-input-active");
    host.secure_input = false;
    EXPECT_EQ(start_tarvo_keys_recording(hooks, nullptr, "x").error(), "TarvoKeysState not initialized");
    EXPECT_EQ(stop_tarvo_keys_recording(hooks, nullptr).error(), "TarvoKeysState not initialized");
    // None of the five refused calls above may have reached the suspend or resume hook.
    EXPECT_EQ(host.suspended, 0);
    EXPECT_EQ(host.resumed, 0);
    // A stop without a start only resumes the bindings.
    EXPECT_TRUE(stop_tarvo_keys_recording(hooks, state.get()));
    EXPECT_EQ(host.resumed, 1);
}

TEST(Recording, ListenerFailureResumesTheBindings) {
    Host host;
    // Unset before the manager thread starts: changing the environment while it reads it is a race.
    unsetenv("DISPLAY");
    auto state = make_state();
    // The shortcuts are suspended before the listener is created, so its failure has to resume
    // them: one call of each.
    auto started = start_tarvo_keys_recording(host.hooks(), state.get(), "x");
    ASSERT_FALSE(started);
    EXPECT_TRUE(
        started.error().starts_with("Failed to create keyboard listener: Failed to create event tap: "));
    EXPECT_EQ(host.suspended, 1);
    EXPECT_EQ(host.resumed, 1);
    EXPECT_FALSE(state->recording_active);
}

TEST(Recording, EndsByItselfAfterTheTimeLimitOrWhenTheWindowGoes) {
    enum class Ending { time_limit, reload, close };
    for (auto ending : {Ending::time_limit, Ending::reload, Ending::close}) {
        Host host;
        auto state = make_state();
        auto hooks = host.hooks();
        // For a reload or a close the limit is an hour, so the timer cannot be what ends the
        // recording; only the time limit case uses 200 ms.
        hooks.time_limit =
            ending == Ending::time_limit ? std::chrono::milliseconds(200) : std::chrono::hours(1);
        ASSERT_TRUE(start_tarvo_keys_recording(hooks, state.get(), "transcribe"));
        if (ending == Ending::reload)
            ++host.window->page_id;
        if (ending == Ending::close)
            host.window->open = false;
        // Waits for the resume as well as the cleared flag, so that the checks below do not run
        // halfway through the ending.
        ASSERT_TRUE(eventually([&] { return !state->recording_active && host.resumed == 1; }));
        EXPECT_FALSE(state->recording_listener);
        EXPECT_FALSE(state->recording_binding_id);
        ASSERT_TRUE(FakeInput().tap(space).send());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(host.window->snapshot().empty());
        // The page's own stop afterwards is harmless, and a new recording can start.
        EXPECT_TRUE(stop_tarvo_keys_recording(hooks, state.get()));
        hooks.time_limit = std::chrono::hours(1);
        // After the close case the window still counts as gone, which would end the new recording
        // too.
        host.window->open = true; // the settings window shown again
        ASSERT_TRUE(start_tarvo_keys_recording(hooks, state.get(), "transcribe"));
        // This recording is still running when the loop body ends, so destroying the state has to
        // end it.
        EXPECT_TRUE(state->recording_active);
    }
}

TEST(Teardown, StopsARecordingInProgressAndJoinsItsThreads) {
    Host host;
    LogCapture log;
    auto state = make_state();
    ASSERT_TRUE(start_tarvo_keys_recording(host.hooks(), state.get(), "transcribe"));
    ASSERT_TRUE(FakeInput().down(right_ctrl).up(right_ctrl).down(left_ctrl).up(left_ctrl).send());
    // Destroys the state while the recording is active and keys have just been sent. The log is
    // then read without polling, so both threads must have written their last lines before reset()
    // returns.
    state.reset();
    // Every thread has ended: the loop said so before the teardown returned, and no more keys arrive.
    EXPECT_EQ(log.count("debug Recording loop ended"), 1);
    EXPECT_EQ(log.count("info tarvo-keys manager thread stopped"), 1);
    // How many of the four key changes got through before the teardown depends on timing, so the
    // later count is compared with this one and not with 4.
    auto sent = host.window->snapshot().size();
    ASSERT_TRUE(FakeInput().tap(space).send());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(host.window->snapshot().size(), sent);
    EXPECT_EQ(host.resumed, 0); // a teardown is no stop: it resumes nothing
}

} // namespace
} // namespace hotkeys
