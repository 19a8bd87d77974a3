/*
 * Guards the synthesiser and its layout source with a mutex held by a movable token, whose
 * destructor marks the state poisoned during unwinding.
 */
#include "input/input_simulator_state.h"

#include <exception>

namespace sonvera::input {

InputSimulatorState::InputSimulatorState(std::unique_ptr<key_synthesizer::KeySynthesizer> synthesizer,
                                         LayoutSource layouts)
    : synthesizer_(std::move(synthesizer)), layouts_(std::move(layouts)) {}

InputSimulatorState::Locked::Locked(InputSimulatorState & state)
    : state_(&state), lock_(state.mutex_), exceptions_at_start_(std::uncaught_exceptions()) {}

// The source's lock is left empty, so the destructor of a moved-from holder neither unlocks nor
// poisons.
InputSimulatorState::Locked::Locked(Locked && other) noexcept
    : state_(other.state_), lock_(std::move(other.lock_)), exceptions_at_start_(other.exceptions_at_start_) {}

InputSimulatorState::Locked::~Locked() {
    // A higher count than at construction means an exception is unwinding this scope; a holder
    // created during an earlier unwinding (1 then, 1 now) does not poison.
    if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_start_)
        state_->poisoned_ = true;
}

std::expected<InputSimulatorState::Locked, std::string> InputSimulatorState::lock() {
    Locked locked(*this);
    if (poisoned_)
        return std::unexpected(
            std::string("Failed to lock input simulator: poisoned lock: another task failed "
                        "inside"));
    return locked;
}

} // namespace sonvera::input
