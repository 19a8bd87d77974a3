#pragma once
// One RemoteDesktop portal session with a keyboard device: CreateSession, SelectDevices (keyboard),
// Start (where the desktop may ask the user), then each key as NotifyKeyboardKeysym press and release.

#include "typing_tools/program.h"
#include "typing_tools/tools.h"

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace sonvera::portal_keyboard {

class RemoteDesktopKeyboard {
public:
    // Opens the session on the calling thread, waiting at most `limit` for each portal answer. A
    // restore token from an earlier session lets the desktop skip asking again.
    // Errors: "The desktop portal offers no remote desktop: {}", "The desktop portal refused the
    // keyboard ({reason})", "The desktop portal did not answer within {} s", "The desktop portal
    // gave no keyboard".
    static std::expected<std::unique_ptr<RemoteDesktopKeyboard>, std::string>
    start(const std::string & restore_token, std::chrono::milliseconds limit);

    // Closes the portal session.
    ~RemoteDesktopKeyboard();
    RemoteDesktopKeyboard(const RemoteDesktopKeyboard &) = delete;
    RemoteDesktopKeyboard & operator=(const RemoteDesktopKeyboard &) = delete;

    typing_tools::Result type_text(std::string_view text);
    // Modifiers pressed in order, the key pressed and released, the modifiers released in reverse.
    typing_tools::Result send_chord(const typing_tools::Chord & chord);

    // The desktop's token for the next session; empty where it offers none.
    const std::string & restore_token() const;

    struct State;

private:
    explicit RemoteDesktopKeyboard(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace sonvera::portal_keyboard
