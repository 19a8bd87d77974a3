#pragma once
// The one key-event synthesiser of the application, behind a lock, with the keyboard layout it types
// in. It is installed in the managed state by the front end's set-up command; until then it is absent
// and every keyboard operation fails with `missing_state_error`.

#include <key_synthesizer/key_synthesizer.h>
#include <text_input_source/keyboard_layout.h>

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace sonvera::input {

inline constexpr const char * missing_state_error = "Input simulator state is not initialized";

// The layout in use at the moment of the call.
using LayoutSource =
    std::function<std::expected<std::unique_ptr<text_input_source::KeyboardLayout>, std::string>()>;

class InputSimulatorState {
public:
    InputSimulatorState(std::unique_ptr<key_synthesizer::KeySynthesizer> synthesizer, LayoutSource layouts);

    // Holds the lock. An exception that leaves the holder's scope poisons the state for good.
    class Locked {
    public:
        Locked(Locked && other) noexcept;
        Locked(const Locked &) = delete;
        Locked & operator=(const Locked &) = delete;
        ~Locked();
        key_synthesizer::KeySynthesizer & synthesizer() const { return *state_->synthesizer_; }
        const LayoutSource & layouts() const { return state_->layouts_; }

    private:
        friend class InputSimulatorState;
        explicit Locked(InputSimulatorState & state);
        InputSimulatorState * state_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_at_start_;
    };

    // The lock, or the lock error once the state is poisoned.
    std::expected<Locked, std::string> lock();

private:
    std::mutex mutex_;
    bool poisoned_ = false;
    std::unique_ptr<key_synthesizer::KeySynthesizer> synthesizer_;
    LayoutSource layouts_;
};

// How a caller finds the state: the installed one, or null.
using InputStateLookup = std::function<std::shared_ptr<InputSimulatorState>()>;

} // namespace sonvera::input
