#pragma once
// The command that creates the key-event synthesiser of the text output.

#include "commands/table/command_table.h"
#include "input/input_simulator_state.h"

#include <desktop/app.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace sonvera::commands {

// Makes the synthesiser with its default settings, or says why it cannot.
using InputSimulatorFactory =
    std::function<std::expected<std::shared_ptr<input::InputSimulatorState>, std::string>()>;

// The synthesiser on the X server, typing in the server's current layout.
InputSimulatorFactory x11_input_simulator();

// Installs the state once; a repeated call after success only logs. On failure the state stays absent
// and the error is "Failed to initialize input system: " with the reason.
std::expected<void, std::string> initialize_input_simulator(desktop::App & app,
                                                            const InputSimulatorFactory & make);

// The installed input simulator state, set up on the spot when the page has not asked for it yet: a
// dictation started by a second launch or a signal can end before the page's set-up command runs.
input::InputStateLookup input_state_on_first_need(std::weak_ptr<desktop::App> app, InputSimulatorFactory make);

void install_input_commands(CommandTable & table, InputSimulatorFactory make = x11_input_simulator());

} // namespace sonvera::commands
