// initialize_input_simulator through the command table of a real application handle.
#include "commands/input_table/input_handlers.h"

#include <key_synthesizer/recording_synthesizer.h>

#include <gtest/gtest.h>

#include <future>

namespace {

using namespace sonvera;

std::shared_ptr<desktop::App> test_app() {
    auto created = desktop::App::create(desktop::Context{});
    EXPECT_TRUE(created) << (created ? "" : created.error());
    return created ? *created : nullptr;
}

struct Answered {
    bool ok = false;
    std::string body;
};

// Sends the set-up command and blocks on the reply, so a test can examine the application's state
// as soon as this returns.
Answered call(const commands::CommandTable & table, const std::shared_ptr<desktop::App> & app) {
    std::promise<Answered> promise;
    auto future = promise.get_future();
    desktop::Reply reply([&promise](bool ok, std::string body, bool) {
        promise.set_value(Answered{ok, std::move(body)});
    });
    EXPECT_TRUE(table.invoke(desktop::Call{"initialize_input_simulator", "{}", "main", app, reply}));
    return future.get();
}

// Runs with the default factory, so it needs an X server on which the synthesiser can be opened.
TEST(InitializeInputSimulator, CreatesTheSynthesizerOnceOnTheXServer) {
    auto app = test_app();
    ASSERT_TRUE(app);
    auto table = commands::CommandTable::from_descriptions();
    commands::install_input_commands(table);
    EXPECT_FALSE(app->state<input::InputSimulatorState>());
    auto first = call(table, app);
    EXPECT_TRUE(first.ok) << first.body;
    EXPECT_EQ(first.body, "null");
    auto installed = app->state<input::InputSimulatorState>();
    ASSERT_TRUE(installed);
    auto again = call(table, app);
    EXPECT_TRUE(again.ok);
    // The same pointer as before shows that the second command left the installed state in place
    // instead of replacing it.
    EXPECT_EQ(app->state<input::InputSimulatorState>(), installed);
}

// The factory fails on its first call and succeeds afterwards. The first command therefore stores
// nothing, and the second finds no state, calls the factory again and installs the result.
TEST(InitializeInputSimulator, AFailureLeavesTheStateAbsentForALaterTry) {
    auto app = test_app();
    ASSERT_TRUE(app);
    int attempts = 0;
    auto table = commands::CommandTable::from_descriptions();
    commands::install_input_commands(
        table, [&attempts]() -> std::expected<std::shared_ptr<input::InputSimulatorState>, std::string> {
            if (++attempts == 1)
                return std::unexpected(std::string("no X display (DISPLAY is not set)"));
            // A recording synthesiser takes the place of the X one, so the success path runs
            // without a display.
            return std::make_shared<input::InputSimulatorState>(
                std::make_unique<key_synthesizer::RecordingSynthesizer>(), nullptr);
        });
    auto failed = call(table, app);
    EXPECT_FALSE(failed.ok);
    // Two prefixes appear because the factory's reason is wrapped twice during set-up; the outer
    // quotes are there because the error body is a JSON string.
    EXPECT_EQ(failed.body, "\"Failed to initialize input system: Failed to initialize input simulator: no X "
                           "display (DISPLAY is not set)\"");
    EXPECT_FALSE(app->state<input::InputSimulatorState>());
    EXPECT_TRUE(call(table, app).ok);
    EXPECT_TRUE(app->state<input::InputSimulatorState>());
}

// Calls the lookup directly, without a command table. The first call raises attempts to 1 and
// gives null, the second raises it to 2 and installs the state, and the third finds that state and
// leaves the count at 2.
TEST(InputStateOnFirstNeed, SetsTheStateUpOnceAndTriesAgainAfterAFailure) {
    auto app = test_app();
    ASSERT_TRUE(app);
    int attempts = 0;
    auto lookup = commands::input_state_on_first_need(
        app, [&attempts]() -> std::expected<std::shared_ptr<input::InputSimulatorState>, std::string> {
            if (++attempts == 1)
                return std::unexpected(std::string("no X display (DISPLAY is not set)"));
            return std::make_shared<input::InputSimulatorState>(
                std::make_unique<key_synthesizer::RecordingSynthesizer>(), nullptr);
        });
    EXPECT_FALSE(lookup()) << "a failed set-up gives no state";
    auto made = lookup();
    ASSERT_TRUE(made);
    EXPECT_EQ(app->state<input::InputSimulatorState>(), made) << "the state is installed for everyone";
    EXPECT_EQ(lookup(), made);
    EXPECT_EQ(attempts, 2) << "an installed state is not made again";
}

} // namespace
