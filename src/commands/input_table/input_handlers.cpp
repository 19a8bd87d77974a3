/*
 * Creates the state that types synthetic key events and installs it in the application, either
 * when the page's command asks or when a caller first looks it up. Both paths go through
 * initialize_input_simulator with a factory that is passed in, so a test can supply its own. The
 * application's managed state is the one record of whether set-up has happened. A failure stores
 * nothing, so the next command or lookup tries again.
 */
#include "commands/input_table/input_handlers.h"

#include <spdlog/spdlog.h>

namespace sonvera::commands {
namespace {

spdlog::logger & commands_log() {
    // Built once, on first use. The registry is asked first because register_logger throws when
    // the name is already taken.
    static const std::shared_ptr<spdlog::logger> logger = [] {
        constexpr const char * target = "tarvo_app_lib::commands";
        if (auto existing = spdlog::get(target))
            return existing;
        auto created = spdlog::default_logger()->clone(target);
        spdlog::register_logger(created);
        return created;
    }();
    return *logger;
}

} // namespace

InputSimulatorFactory x11_input_simulator() {
    return []() -> std::expected<std::shared_ptr<input::InputSimulatorState>, std::string> {
        // The display is opened when the factory runs, not when it is built, so installing the
        // command needs no X server.
        auto synthesizer = key_synthesizer::open_x11_synthesizer();
        if (!synthesizer)
            return std::unexpected(synthesizer.error());
        return std::make_shared<input::InputSimulatorState>(std::move(*synthesizer),
                                                            text_input_source::current_keyboard_layout);
    };
}

std::expected<void, std::string> initialize_input_simulator(desktop::App & app,
                                                            const InputSimulatorFactory & make) {
    if (app.state<input::InputSimulatorState>()) {
        commands_log().debug("Input simulator already initialized");
        return {};
    }
    auto made = make();
    if (!made) {
        const auto message = "Failed to initialize input simulator: " + made.error();
        commands_log().warn("{} (the display may not allow synthetic input)", message);
        return std::unexpected("Failed to initialize input system: " + message);
    }
    // Should another be installed meanwhile, ours is dropped here and releases whatever it holds.
    app.manage(std::move(*made));
    commands_log().info("Input simulator initialized successfully");
    return {};
}

input::InputStateLookup input_state_on_first_need(std::weak_ptr<desktop::App> app, InputSimulatorFactory make) {
    return [app = std::move(app), make = std::move(make)]() -> std::shared_ptr<input::InputSimulatorState> {
        auto alive = app.lock();
        if (!alive)
            return nullptr;
        if (auto state = alive->state<input::InputSimulatorState>())
            return state;
        (void)initialize_input_simulator(*alive, make);
        // Read back from the application because another caller may have installed its state in
        // between; after a failed set-up this is null.
        return alive->state<input::InputSimulatorState>();
    };
}

void install_input_commands(CommandTable & table, InputSimulatorFactory make) {
    table.set_handler("initialize_input_simulator",
                      [make = std::move(make)](const Invocation & call) -> Answer {
                          auto done = initialize_input_simulator(call.app, make);
                          if (!done)
                              return std::unexpected(error_answer(done.error()));
                          return "null";
                      });
}

} // namespace sonvera::commands
