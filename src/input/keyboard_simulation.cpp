/*
 * Turns paste, typing and submit requests into synthesiser events. The lookup-based functions go
 * through one helper that finds the state, locks it and passes the locked state to the functions
 * that send keys. Those build a key sequence on the stack, whose destructor lets go of what an
 * early return left down. A paste chord is a press half, a wait and a release half; a caller that
 * runs the halves itself must follow a successful press with the release of the same method.
 */
#include "input/keyboard_simulation.h"

#include "input/input_log.h"

#include <fmt/format.h>

#include <thread>
#include <variant>
#include <vector>

namespace sonvera::input {
namespace {

using key_synthesizer::Direction;
using key_synthesizer::Key;

// A key of a sequence: a named key or a raw keycode.
using AnyKey = std::variant<Key, std::uint16_t>;

// Presses keys and remembers them; a failure releases what is still down, last first.
class KeySequence {
public:
    explicit KeySequence(key_synthesizer::KeySynthesizer & synthesizer) : synthesizer_(synthesizer) {}
    KeySequence(const KeySequence &) = delete;
    KeySequence & operator=(const KeySequence &) = delete;
    ~KeySequence() {
        // Runs on every exit, but finds entries only after a failed step. With Control and then
        // Shift held, Shift comes up first. Results are dropped because the caller already
        // receives the first error.
        for (auto it = held_.rbegin(); it != held_.rend(); ++it)
            (void)send(*it, Direction::release);
    }

    Result press(AnyKey key, std::string_view error) {
        auto done = send(key, Direction::press);
        if (!done)
            return fail(error, done.error());
        // Recorded only once the press has succeeded, so a key that never went down gets no
        // release event.
        held_.push_back(key);
        return {};
    }
    Result release(AnyKey key, std::string_view error) {
        // Erased before sending, so a release that fails is not tried again by the destructor. A
        // key that was never recorded is still sent; the release half of a chord depends on that.
        std::erase(held_, key);
        auto done = send(key, Direction::release);
        if (!done)
            return fail(error, done.error());
        return {};
    }
    // The keys pressed so far stay down when the sequence ends.
    void keep_held() { held_.clear(); }
    // A click leaves nothing down, so it is never recorded in `held_`.
    Result click(AnyKey key, std::string_view error) {
        auto done = send(key, Direction::click);
        if (!done)
            return fail(error, done.error());
        return {};
    }

private:
    key_synthesizer::KeySynthesizer & synthesizer_;
    std::vector<AnyKey> held_;

    Result send(const AnyKey & key, Direction direction) {
        if (const auto * named = std::get_if<Key>(&key))
            return synthesizer_.key(*named, direction);
        return synthesizer_.raw(std::get<std::uint16_t>(key), direction);
    }
    static Result fail(std::string_view error, const std::string & detail) {
        // The template arrives as a run-time string, which fmt accepts only through
        // `fmt::runtime`. It needs one `{}` for the synthesiser's detail: "Failed to click V key:
        // {}" with "timeout" gives "Failed to click V key: timeout".
        return std::unexpected(fmt::format(fmt::runtime(error), detail));
    }
};

// On Linux the paste chord's command key is Control.
constexpr Key paste_modifier = Key::control;

// An empty lookup function counts as a missing state. `state` is declared before `locked`, so the
// mutex is released before this reference to its owner is dropped. `work` must not lock the same
// state again, because the mutex is not recursive.
Result with_state(const InputStateLookup & lookup,
                  const std::function<Result(const InputSimulatorState::Locked &)> & work) {
    auto state = lookup ? lookup() : nullptr;
    if (!state)
        return std::unexpected(std::string(missing_state_error));
    auto locked = state->lock();
    if (!locked)
        return std::unexpected(locked.error());
    return work(*locked);
}

} // namespace

std::uint16_t resolve_paste_keycode(const LayoutSource & layouts) {
    // Holds the keycode on success and the reason on failure. The reason goes only into the
    // warning below; callers always get a keycode.
    auto problem = [&]() -> std::expected<std::uint16_t, std::string> {
        if (!layouts)
            return std::unexpected(std::string("no keyboard layout source"));
        auto layout = layouts();
        if (!layout)
            return std::unexpected(layout.error());
        // Both ends of the range are tried. If keycodes 55 and 60 both gave "v" with Control, 55
        // would be returned.
        for (auto keycode = (*layout)->min_keycode(); keycode <= (*layout)->max_keycode(); ++keycode)
            if ((*layout)->translate(keycode, text_input_source::control_modifier) == U'v')
                return keycode;
        return std::unexpected(std::string("could not map Ctrl+V in the current keyboard layout"));
    }();
    if (problem) {
        input_log().debug("Resolved Ctrl+V for the active keyboard layout to keycode {}", *problem);
        return *problem;
    }
    input_log().warn("Could not resolve Ctrl+V for the active keyboard layout ({}); using ANSI V keycode {}",
                     problem.error(), ansi_v_keycode);
    return ansi_v_keycode;
}

Result press_paste_chord(const InputSimulatorState::Locked & input, settings::PasteMethod method) {
    KeySequence keys(input.synthesizer());
    switch (method) {
    case settings::PasteMethod::ctrl_v: {
        // Resolved before any modifier goes down, so the layout search does not lengthen the time
        // Control is held.
        const auto v = resolve_paste_keycode(input.layouts());
        if (auto done = keys.press(paste_modifier, "Failed to press modifier key: {}"); !done)
            return done;
        if (auto done = keys.click(v, "Failed to click V key: {}"); !done)
            return done;
        break;
    }
    case settings::PasteMethod::shift_insert:
        if (auto done = keys.press(Key::shift, "Failed to press Shift key: {}"); !done)
            return done;
        if (auto done = keys.click(insert_keycode, "Failed to click Insert key: {}"); !done)
            return done;
        break;
    case settings::PasteMethod::ctrl_shift_v: {
        const auto v = resolve_paste_keycode(input.layouts());
        if (auto done = keys.press(paste_modifier, "Failed to press modifier key: {}"); !done)
            return done;
        if (auto done = keys.press(Key::shift, "Failed to press Shift key: {}"); !done)
            return done;
        // When this click fails, the destructor of `keys` releases Shift and then Control before
        // the caller sees the error.
        if (auto done = keys.click(v, "Failed to click V key: {}"); !done)
            return done;
        break;
    }
    default:
        return std::unexpected(std::string("Invalid paste method for clipboard paste"));
    }
    // Without this the destructor would release the modifiers on return, and the chord would end
    // before its hold time.
    keys.keep_held();
    return {};
}

Result release_paste_chord(const InputSimulatorState::Locked & input, settings::PasteMethod method) {
    // This sequence starts with nothing held, since the press half used its own. Each release
    // below therefore just sends its event.
    KeySequence keys(input.synthesizer());
    switch (method) {
    case settings::PasteMethod::ctrl_v:
        return keys.release(paste_modifier, "Failed to release modifier key: {}");
    case settings::PasteMethod::shift_insert:
        return keys.release(Key::shift, "Failed to release Shift key: {}");
    case settings::PasteMethod::ctrl_shift_v: {
        auto shift = keys.release(Key::shift, "Failed to release Shift key: {}");
        // Control comes up even when Shift would not, so no modifier is left down.
        auto control = keys.release(paste_modifier, "Failed to release modifier key: {}");
        // If both releases fail, Shift's error is the one reported; if only Control fails, its
        // error is.
        return shift ? control : shift;
    }
    default:
        return std::unexpected(std::string("Invalid paste method for clipboard paste"));
    }
}

namespace {

// A failed press half has already let its keys go, so the release half is skipped. The calling
// thread sleeps through the hold with the simulator still locked.
Result send_chord(const InputSimulatorState::Locked & input, settings::PasteMethod method) {
    if (auto pressed = press_paste_chord(input, method); !pressed)
        return pressed;
    std::this_thread::sleep_for(chord_hold);
    return release_paste_chord(input, method);
}

} // namespace

Result send_cmd_v(const InputSimulatorState::Locked & input) {
    return send_chord(input, settings::PasteMethod::ctrl_v);
}

Result send_shift_insert(const InputSimulatorState::Locked & input) {
    return send_chord(input, settings::PasteMethod::shift_insert);
}

Result send_cmd_shift_v(const InputSimulatorState::Locked & input) {
    return send_chord(input, settings::PasteMethod::ctrl_shift_v);
}

Result send_auto_submit_key(const InputSimulatorState::Locked & input, settings::AutoSubmitKey key) {
    KeySequence keys(input.synthesizer());
    // Shares `keys` with the modifier cases: when Return fails, the early return there lets the
    // destructor release the modifier too.
    auto return_key = [&]() -> Result {
        if (auto done = keys.press(Key::return_key, "Failed to press Return key: {}"); !done)
            return done;
        return keys.release(Key::return_key, "Failed to release Return key: {}");
    };
    switch (key) {
    case settings::AutoSubmitKey::enter:
        return return_key();
    case settings::AutoSubmitKey::ctrl_enter:
        if (auto done = keys.press(Key::control, "Failed to press Control key: {}"); !done)
            return done;
        if (auto done = return_key(); !done)
            return done;
        return keys.release(Key::control, "Failed to release Control key: {}");
    case settings::AutoSubmitKey::cmd_enter:
        if (auto done = keys.press(Key::meta, "Failed to press Meta/Cmd key: {}"); !done)
            return done;
        if (auto done = return_key(); !done)
            return done;
        return keys.release(Key::meta, "Failed to release Meta/Cmd key: {}");
    }
    // Reached only by a value that matches no case; it succeeds without sending a key.
    return {};
}

// Empty text succeeds without calling the synthesiser.
Result type_text(const InputSimulatorState::Locked & input, std::string_view text) {
    if (text.empty())
        return {};
    auto done = input.synthesizer().text(text);
    if (!done)
        return std::unexpected("Failed to send text directly: " + done.error());
    return {};
}

Result paste_via_clipboard(const InputStateLookup & lookup, settings::PasteMethod method) {
    // One lock covers the press, the hold and the release, so no other holder can send keys in the
    // middle of the chord.
    return with_state(lookup, [method](const InputSimulatorState::Locked & input) -> Result {
        return send_chord(input, method);
    });
}

Result press_paste_chord(const InputStateLookup & lookup, settings::PasteMethod method) {
    // The lock ends with this half. Other keyboard operations can run before the release half,
    // while the modifiers are still down.
    return with_state(lookup, [method](const InputSimulatorState::Locked & input) {
        return press_paste_chord(input, method);
    });
}

Result release_paste_chord(const InputStateLookup & lookup, settings::PasteMethod method) {
    return with_state(lookup, [method](const InputSimulatorState::Locked & input) {
        return release_paste_chord(input, method);
    });
}

Result type_text_directly(const InputStateLookup & lookup, std::string_view text) {
    // The lambda runs before `with_state` returns, so the captured view only has to stay valid for
    // this call. Even empty text fails here when no state is installed.
    return with_state(lookup,
                      [text](const InputSimulatorState::Locked & input) { return type_text(input, text); });
}

Result auto_submit_on_main_thread(const InputStateLookup & lookup, settings::AutoSubmitKey key) {
    // Runs on the calling thread, so the caller must already be on the main one.
    return with_state(lookup, [key](const InputSimulatorState::Locked & input) {
        return send_auto_submit_key(input, key);
    });
}

} // namespace sonvera::input
