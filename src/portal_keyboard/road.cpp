#include "portal_keyboard/road.h"

#include "portal_keyboard/keysyms.h"
#include "portal_keyboard/layout_keys.h"
#include "utf8/utf8.h"

#include <fmt/format.h>

namespace sonvera::portal_keyboard {

RemoteDesktopRoad::RemoteDesktopRoad(std::chrono::milliseconds limit) : limit_(limit) {}

typing_tools::Result
RemoteDesktopRoad::with_keyboard(const std::function<typing_tools::Result(RemoteDesktopKeyboard &)> & send) {
    std::lock_guard lock(mutex_);
    if (!keyboard_) {
        auto started = RemoteDesktopKeyboard::start(restore_token_, limit_);
        if (!started)
            return std::unexpected(started.error());
        keyboard_ = std::move(*started);
        if (!keyboard_->restore_token().empty())
            restore_token_ = keyboard_->restore_token();
    }
    auto sent = send(*keyboard_);
    // A key the portal did not take means the session is gone (the user or the desktop ended it).
    if (!sent)
        keyboard_.reset();
    return sent;
}

typing_tools::Result RemoteDesktopRoad::type_text(std::string_view text) {
    // Refused before the session is touched, so that it stays open.
    if (!utf8::is_valid(text))
        return std::unexpected(std::string("the text is not UTF-8"));
    // The compositor would drop a character the layout has no key for, and keys after it with it.
    if (auto layout = seat_layout_keysyms()) {
        auto missing = first_without_key(text, [&](std::uint32_t keysym) {
            return keysym == keysym_return || keysym == keysym_tab || layout->contains(keysym);
        });
        if (missing)
            return std::unexpected(fmt::format(
                "the keyboard layout has no key for '{}': use a paste method for this text", *missing));
    }
    return with_keyboard([text](RemoteDesktopKeyboard & keyboard) { return keyboard.type_text(text); });
}

typing_tools::Result RemoteDesktopRoad::send_chord(const typing_tools::Chord & chord) {
    return with_keyboard([&chord](RemoteDesktopKeyboard & keyboard) { return keyboard.send_chord(chord); });
}

} // namespace sonvera::portal_keyboard
