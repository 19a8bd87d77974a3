#pragma once
// The RemoteDesktop typing road of the running application: its portal session is opened at the first
// use and kept, so the desktop asks the user once; a session the desktop has ended is opened again at
// the next use. Safe to call from any thread; one step at a time.

#include "portal_keyboard/remote_desktop.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace sonvera::portal_keyboard {

class RemoteDesktopRoad {
public:
    explicit RemoteDesktopRoad(std::chrono::milliseconds limit = std::chrono::seconds(120));

    typing_tools::Result type_text(std::string_view text);
    typing_tools::Result send_chord(const typing_tools::Chord & chord);

private:
    typing_tools::Result
    with_keyboard(const std::function<typing_tools::Result(RemoteDesktopKeyboard &)> & send);

    std::chrono::milliseconds limit_;
    std::mutex mutex_;
    std::unique_ptr<RemoteDesktopKeyboard> keyboard_;
    std::string restore_token_;
};

} // namespace sonvera::portal_keyboard
