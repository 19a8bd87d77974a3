#pragma once
// The clipboard a Wayland session's paste goes through: wl-clipboard where the compositor offers data
// control, else the X11 CLIPBOARD of XWayland through xclip, which Mutter hands to Wayland clients
// (GNOME offers no data-control protocol, and wl-copy cannot reach its clipboard without a window).

#include "desktop_session/session.h"
#include "typing_tools/choice.h"
#include "typing_tools/program.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sonvera::typing_tools {

struct SessionClipboard {
    const char * name; // "wl-clipboard" or "XWayland"
    // The clipboard's text; none when it holds no text.
    std::function<std::expected<std::optional<std::string>, std::string>()> read_text;
    std::function<Result(std::string_view)> write_text;
    // Where the clipboard held no text before: XWayland's is left holding an empty text.
    std::function<Result()> clear;
    // The primary selection, which terminals paste on Shift+Insert.
    std::function<Result(std::string_view)> write_primary;
};

SessionClipboard session_clipboard(const desktop_session::DesktopSession & session,
                                   const InstalledCheck & installed);

// XWayland's CLIPBOARD through xclip. Errors: "'xclip' is not installed", or a failed run.
std::expected<std::optional<std::string>, std::string> read_xwayland_clipboard_text();
Result write_xwayland_clipboard_text(std::string_view text);
Result write_xwayland_primary_text(std::string_view text);

} // namespace sonvera::typing_tools
