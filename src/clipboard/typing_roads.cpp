/*
 * Delivers text through the typing tools or, on Wayland, through the session's clipboard and a
 * paste chord. Both ways first get the list of typing roads for the settings and stop if there is
 * none to be had; the same list then serves the text or chord and any submit key. own_typing
 * supplies the callbacks for our own X11 typing and the portal keyboard. No lock is taken here:
 * insert_text, which leads to both, already holds the paste lock.
 */
#include "clipboard/typing_roads.h"

#include "clipboard/clipboard_log.h"
#include "input/keyboard_simulation.h"
#include "typing_tools/typing.h"
#include "typing_tools/xwayland_clipboard.h"

#include <thread>

namespace sonvera::clipboard {
namespace {

namespace tt = typing_tools;

void road_sleep_ms(std::uint64_t milliseconds) {
    if (milliseconds > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Our own X11 typing, on the main thread.
tt::OwnTyping own_typing(const TypingRoadPorts & ports) {
    tt::OwnTyping own;
    // This callback holds `ports` by reference, so the returned object must not outlive them; the
    // callers build one for each call. The portal callbacks share ownership of the portal instead.
    own.type_text = [&ports](std::string_view text) {
        // The view is copied into a string, so the closure does not depend on the caller's buffer.
        return run_input_on_main_thread(ports.run_on_main,
                                        [lookup = ports.input_state, text = std::string(text)] {
                                            return input::type_text_directly(lookup, text);
                                        });
    };
    own.send_chord = [&ports](const tt::Chord &) -> Result {
        return std::unexpected(std::string("our own typing sends chords on X11 only"));
    };
    if (auto portal = ports.remote_desktop) {
        own.portal_type_text = [portal](std::string_view text) { return portal->type_text(text); };
        own.portal_send_chord = [portal](const tt::Chord & chord) { return portal->send_chord(chord); };
    }
    return own;
}

std::expected<std::vector<tt::Road>, std::string> roads_for(const TypingRoadPorts & ports,
                                                            const settings::AppSettings & s) {
    auto roads = tt::typing_roads(s.typing_tool, ports.session, ports.installed);
    if (roads) {
        std::string names;
        for (auto road : *roads)
            names += std::string(names.empty() ? "" : ", ") + tt::road_name(road);
        clipboard_log().info("Typing roads: {}", names);
    }
    return roads;
}

} // namespace

// On Wayland this holds for any tool, on X11 only when a particular one is set. With auto_ on X11,
// run_road goes on to our own direct typing.
bool types_through_tools(const desktop_session::DesktopSession & session, const settings::AppSettings & s) {
    return session.wayland || s.typing_tool != settings::TypingTool::auto_;
}

Result type_through_tools(const TypingRoadPorts & ports, const settings::AppSettings & s,
                          const std::string & text) {
    auto roads = roads_for(ports, s);
    if (!roads)
        return std::unexpected(roads.error());
    if (auto typed = tt::type_text(*roads, text, own_typing(ports)); !typed)
        return typed;
    // On X11 insert_text still does the auto-submit and the copy; doing them here as well would
    // submit twice.
    if (!ports.session.wayland)
        return {};
    // On Wayland the steps after typing go the same way: X11 keys and clipboard would not reach the target.
    if (s.auto_submit) {
        // A fixed pause of its own: the auto_submit_delay in the output ports does not reach this
        // road.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (auto submitted = tt::send_chord(*roads, tt::submit_chord(s.auto_submit_key), own_typing(ports));
            !submitted)
            clipboard_log().warn("Paste succeeded, but auto-submit failed: {}", submitted.error());
    }
    if (s.clipboard_handling == settings::ClipboardHandling::copy_to_clipboard)
        if (auto written = tt::session_clipboard(ports.session, ports.installed).write_text(text); !written)
            return std::unexpected("Failed to write to clipboard: " + written.error());
    return {};
}

// Publishes the text, sends the chord and, under dont_modify, puts the earlier text back. The
// roads are settled before the clipboard is touched, so an error there leaves it as it was.
Result wayland_clipboard_paste(const TypingRoadPorts & ports, const settings::AppSettings & s,
                               const std::string & text) {
    const auto chord = tt::paste_chord(s.paste_method);
    if (!chord)
        return std::unexpected(std::string("Invalid paste method"));
    auto roads = roads_for(ports, s);
    if (!roads)
        return std::unexpected(roads.error());
    // With any other handling our text simply stays on the clipboard, which is why insert_text has
    // no copy left to do after this road.
    const bool restore = s.clipboard_handling == settings::ClipboardHandling::dont_modify;
    const auto clipboard = tt::session_clipboard(ports.session, ports.installed);
    clipboard_log().info("Pasting through the {} clipboard", clipboard.name);
    std::optional<std::string> saved;
    if (restore) {
        auto read = clipboard.read_text();
        // What cannot be read could not be given back, so the paste stops before overwriting it.
        if (!read)
            return std::unexpected("Failed to read the clipboard: " + read.error());
        saved = std::move(*read);
    }
    if (auto written = clipboard.write_text(text); !written)
        return std::unexpected("Failed to write to clipboard: " + written.error());
    // Terminals paste the primary selection on Shift+Insert, entries the clipboard: both hold the text.
    if (s.paste_method == settings::PasteMethod::shift_insert && clipboard.write_primary)
        if (auto written = clipboard.write_primary(text); !written)
            clipboard_log().warn("Could not put the text on the primary selection: {}", written.error());
    road_sleep_ms(s.paste_delay_ms);
    auto sent = tt::send_chord(*roads, *chord, own_typing(ports));
    road_sleep_ms(s.paste_delay_after_ms);
    // The submit key follows only a chord that was sent, and its own failure is just logged
    // because the text is already on its way.
    if (sent && s.auto_submit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (auto submitted = tt::send_chord(*roads, tt::submit_chord(s.auto_submit_key), own_typing(ports));
            !submitted)
            clipboard_log().warn("Paste succeeded, but auto-submit failed: {}", submitted.error());
    }
    // Runs after a failed chord too, so the earlier text is put back either way.
    if (restore) {
        // The target reads the clipboard after the chord; it keeps our text until then.
        std::this_thread::sleep_for(ports.restore_wait);
        // An empty `saved` means the read gave no text; the clipboard is then cleared rather than
        // left holding the dictation.
        auto restored = saved ? clipboard.write_text(*saved) : clipboard.clear();
        if (!restored)
            clipboard_log().warn("Could not restore the clipboard: {}", restored.error());
    }
    // The chord alone decides the result. If it failed, keep_on_clipboard writes the text again
    // after this restore.
    return sent;
}

} // namespace sonvera::clipboard
