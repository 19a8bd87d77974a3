/*
 * Reads and writes the X11 selections through xclip and picks the clipboard functions that suit a
 * desktop session. session_clipboard makes the choice once, from the session's features and the
 * installed tools, and returns it as a set of callables. The callers then use that set without
 * knowing which tool is behind it. The primary selection has its own path, which can try wl-copy
 * first and xclip second.
 */
#include "typing_tools/xwayland_clipboard.h"

#include "typing_tools/wayland_clipboard.h"

namespace sonvera::typing_tools {
namespace {

constexpr std::chrono::milliseconds xwayland_clipboard_time_limit{5000};

} // namespace

std::expected<std::optional<std::string>, std::string> read_xwayland_clipboard_text() {
    if (!find_program("xclip"))
        return std::unexpected(std::string("'xclip' is not installed"));
    // Without text on the clipboard xclip ends with a failure; that is "no text", not an error.
    auto read = run_program(
        {{"xclip", "-selection", "clipboard", "-out", "-target", "UTF8_STRING"}, {}, xwayland_clipboard_time_limit});
    // Every failed run counts as no text, so only the check above can report a missing xclip.
    if (!read)
        return std::optional<std::string>();
    return std::optional<std::string>(std::move(read->standard_output));
}

namespace {

Result write_xwayland_selection(const char * selection, std::string_view text) {
    // xclip leaves a server behind that owns the selection until another owner takes it.
    auto written = run_program({{"xclip", "-selection", selection, "-in", "-target", "UTF8_STRING"},
                                std::string(text),
                                xwayland_clipboard_time_limit,
                                /*capture_output=*/false});
    if (!written)
        return std::unexpected(written.error());
    return {};
}

Result write_wayland_primary_text(std::string_view text) {
    auto written = run_program({{"wl-copy", "--primary", "--type", "text/plain;charset=utf-8"},
                                std::string(text),
                                xwayland_clipboard_time_limit,
                                /*capture_output=*/false});
    if (!written)
        return std::unexpected(written.error());
    return {};
}

} // namespace

Result write_xwayland_clipboard_text(std::string_view text) {
    return write_xwayland_selection("clipboard", text);
}

Result write_xwayland_primary_text(std::string_view text) {
    return write_xwayland_selection("primary", text);
}

SessionClipboard session_clipboard(const desktop_session::DesktopSession & session,
                                   const InstalledCheck & installed) {
    // All four conditions must hold. Without data control but also without xclip, for example, the
    // choice falls through to wl-clipboard below. This set has no clear of its own: it writes an
    // empty text.
    if (session.wayland && !session.data_control && session.x11 && installed("xclip"))
        return {"XWayland", read_xwayland_clipboard_text, write_xwayland_clipboard_text,
                [] { return write_xwayland_clipboard_text({}); }, write_xwayland_primary_text};
    // KWin's data control has no primary selection; its XWayland shares one with Wayland clients.
    const bool xwayland_primary = session.wayland && session.x11 && installed("xclip");
    // The flag is captured by value because the closure is returned and outlives this call.
    auto write_primary = [xwayland_primary](std::string_view text) -> Result {
        auto written = write_wayland_primary_text(text);
        // xclip is tried only after wl-copy failed; where XWayland cannot help, wl-copy's own
        // error is returned.
        if (written || !xwayland_primary)
            return written;
        return write_xwayland_primary_text(text);
    };
    return {"wl-clipboard", read_wayland_clipboard_text, write_wayland_clipboard_text,
            clear_wayland_clipboard, write_primary};
}

} // namespace sonvera::typing_tools
