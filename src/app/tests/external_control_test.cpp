// Presses from outside the keyboard: the second launch's arguments in their precedence, and the user
// signals through the real signal source and its thread.
#include "app/external_control.h"

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <thread>

namespace sonvera::app {
namespace {

namespace tc = transcription_coordinator;
using namespace std::chrono_literals;

struct Recorded {
    std::vector<std::string> actions;
};

// A coordinator whose channel the test reads, and the other actions as lines.
struct Harness {
    tc::ChannelEnds ends = tc::make_coordinator_channel();
    std::shared_ptr<tc::TranscriptionCoordinator> coordinator =
        std::make_shared<tc::TranscriptionCoordinator>(tc::CoordinatorSender(ends.sender));
    std::shared_ptr<Recorded> recorded = std::make_shared<Recorded>();

    ExternalControl control(bool with_coordinator = true) {
        ExternalControl c;
        auto shared = with_coordinator ? coordinator : nullptr;
        c.coordinator = [shared] { return shared; };
        c.cancel_current_operation = [r = recorded] { r->actions.push_back("cancel"); };
        c.recreate_tray_icon = [r = recorded] { r->actions.push_back("tray"); };
        c.show_main_window = [r = recorded] { r->actions.push_back("show"); };
        return c;
    }
    // The next press on the channel as "binding label", or "" when none came in time.
    std::string next_press(std::chrono::milliseconds wait = 2000ms) {
        auto received = ends.receiver.receive(tc::Clock::now() + wait);
        auto * message = std::get_if<tc::CoordinatorMessage>(&received);
        if (!message)
            return "";
        const auto & input = std::get<tc::CoordinatorInput>(*message);
        EXPECT_TRUE(input.is_pressed);
        EXPECT_TRUE(input.external);
        EXPECT_EQ(input.activation, settings::ShortcutActivation::toggle);
        EXPECT_EQ(input.hold_threshold, 0ns);
        return input.binding_id + " " + input.hotkey;
    }
};

TEST(SecondLaunch, TheFirstMatchingOptionInPrecedenceDecides) {
    struct Case {
        std::vector<std::string> args;
        std::string press;
        std::vector<std::string> actions;
    };
    const std::vector<Case> cases = {
        {{"sonvera", "--toggle-transcription"}, "transcribe CLI", {}},
        {{"sonvera", "--toggle-post-process", "--toggle-transcription"}, "transcribe CLI", {}},
        {{"sonvera", "--cancel", "--toggle-post-process"}, "transcribe_with_post_process CLI", {}},
        {{"sonvera", "--cancel"}, "", {"cancel"}},
        {{"sonvera"}, "", {"tray", "show"}},
        {{"sonvera", "--start-hidden"}, "", {"tray", "show"}},
        // Attached values and single hyphens are not the options.
        {{"sonvera", "--toggle-transcription=1", "-cancel"}, "", {"tray", "show"}},
    };
    for (const auto & c : cases) {
        Harness harness;
        on_second_instance(harness.control(), c.args);
        EXPECT_EQ(harness.next_press(c.press.empty() ? 50ms : 2000ms), c.press) << c.args.back();
        EXPECT_EQ(harness.recorded->actions, c.actions) << c.args.back();
    }
}

TEST(SecondLaunch, WithoutACoordinatorThePressIsDroppedQuietly) {
    Harness harness;
    on_second_instance(harness.control(false), {"sonvera", "--toggle-transcription"});
    EXPECT_EQ(harness.next_press(50ms), "");
    EXPECT_TRUE(harness.recorded->actions.empty());
}

TEST(UserSignals, EachSignalIsOnePressAndPendingOnesComeInSignalOrder) {
    Harness harness;
    auto source = SignalSource::create();
    ASSERT_TRUE(source) << source.error();
    SignalSource * raw = source->get();
    // Before the thread runs: two SIGUSR2 count as one press; SIGUSR1 (the lower number) comes first.
    ASSERT_EQ(std::raise(SIGUSR2), 0);
    ASSERT_EQ(std::raise(SIGUSR2), 0);
    ASSERT_EQ(std::raise(SIGUSR1), 0);
    std::thread thread(run_signal_thread, std::move(*source), harness.control());
    EXPECT_EQ(harness.next_press(), "transcribe_with_post_process SIGUSR1");
    EXPECT_EQ(harness.next_press(), "transcribe SIGUSR2");
    EXPECT_EQ(harness.next_press(100ms), "");

    // A signal while the thread waits wakes it.
    ASSERT_EQ(std::raise(SIGUSR2), 0);
    EXPECT_EQ(harness.next_press(), "transcribe SIGUSR2");

    raw->close();
    thread.join();
}

// SIGTERM ends the loop in order instead of killing the process, so that what it holds is cleaned up.
TEST(UserSignals, ARequestToEndQuitsTheApplicationInOrder) {
    Harness harness;
    auto source = SignalSource::create();
    ASSERT_TRUE(source) << source.error();
    SignalSource * raw = source->get();
    auto control = harness.control();
    std::promise<void> quit;
    auto quitted = quit.get_future();
    control.quit = [&quit] { quit.set_value(); };
    std::thread thread(run_signal_thread, std::move(*source), control);
    ASSERT_EQ(std::raise(SIGTERM), 0);
    EXPECT_EQ(quitted.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(harness.next_press(50ms), "");
    raw->close();
    thread.join();
}

} // namespace
} // namespace sonvera::app
