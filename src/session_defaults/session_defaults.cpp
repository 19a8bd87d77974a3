#include "session_defaults/session_defaults.h"

#include <hotkeys/held_elsewhere.h>

#include <fmt/format.h>

#include <cctype>

namespace sonvera::session_defaults {
namespace {

using desktop_session::Compositor;

// The transcription shortcuts whose built-in combination a desktop may hold, and their stand-ins:
// Control added, which GNOME, Xfce, KDE, openbox's stock configuration and Sway all leave free.
struct ShortcutDefault {
    const char * id;
    const char * builtin;
    const char * stand_in;
};
constexpr ShortcutDefault shortcut_defaults[] = {
    {"transcribe", "option+space", "ctrl+option+space"},
    {"transcribe_with_post_process", "option+shift+space", "ctrl+option+shift+space"},
};

// A Wayland compositor that shows an ordinary toplevel for the overlay gives it the keyboard focus.
bool overlay_takes_focus(const desktop_session::DesktopSession & session) {
    return session.wayland && !session.layer_shell;
}

// On wlroots the clients of the virtual keyboard miss its paste chord: GTK 3 entries ignore it and
// terminals read a literal ^V. Typing through the same keyboard reaches both.
bool chord_ignored_typing_works(const desktop_session::DesktopSession & session,
                                const typing_tools::InstalledCheck & installed) {
    return session.wayland && session.compositor == Compositor::wlroots &&
           typing_tools::road_usable(typing_tools::Road::wtype, session, installed);
}

// Why the desktop holds the built-in combination, or nothing when it leaves it free (or cannot say).
std::optional<std::string> holder_of(const desktop_session::DesktopSession & session, std::string_view keys,
                                     const HeldElsewhere & held_elsewhere) {
    if (session.wayland && session.compositor == Compositor::gnome)
        return fmt::format("GNOME opens its window menu on {}", key_text(keys));
    if (session.wayland && session.compositor == Compositor::kde)
        return fmt::format("KDE Plasma opens KRunner on {}", key_text(keys));
    // Only on X11 does a key grab of another client show; XWayland's grabs say nothing of the compositor's.
    if (!session.wayland && session.x11 && held_elsewhere && held_elsewhere(keys).value_or(false))
        return fmt::format("another application (the window manager) holds {}", key_text(keys));
    return std::nullopt;
}

} // namespace

SessionDefaults choose_session_defaults(const desktop_session::DesktopSession & session,
                                        const typing_tools::InstalledCheck & installed,
                                        const HeldElsewhere & held_elsewhere) {
    SessionDefaults chosen;
    if (overlay_takes_focus(session)) {
        chosen.overlay_style = settings::OverlayStyle::none;
        chosen.choices.push_back(
            {"overlay_style", "none",
             "this compositor offers no layer surface, so the recording overlay would be an ordinary window "
             "that takes the keyboard focus from the text field"});
    }
    if (chord_ignored_typing_works(session, installed)) {
        chosen.paste_method = settings::PasteMethod::direct;
        chosen.choices.push_back(
            {"paste_method", "direct",
             "applications here ignore a virtual keyboard's Ctrl+V (GTK entries miss it, terminals get a "
             "literal ^V), while typed text reaches them"});
    } else if (session.wayland &&
               (session.compositor == Compositor::gnome || session.compositor == Compositor::kde)) {
        // Typing through the portal has no key for letters outside the layout (é, ß); the paste has.
        // Which application is in front cannot be asked on Wayland, so the chord must suit them all:
        // the portal's Ctrl+V reaches a terminal as a literal ^V on KWin as on Mutter.
        chosen.paste_method = settings::PasteMethod::shift_insert;
        chosen.choices.push_back(
            {"paste_method", "shift_insert",
             "terminals take Ctrl+V as a literal ^V, while Shift+Insert pastes into entries and terminals "
             "alike (the text goes on the clipboard and the primary selection)"});
    }
    for (const auto & shortcut : shortcut_defaults) {
        auto holder = holder_of(session, shortcut.builtin, held_elsewhere);
        if (!holder)
            continue;
        // A stand-in that is held as well helps nobody; the registration then asks the user to pick one.
        if (!session.wayland && held_elsewhere && held_elsewhere(shortcut.stand_in).value_or(false))
            continue;
        chosen.bindings.emplace_back(shortcut.id, shortcut.stand_in);
        chosen.choices.push_back(
            {fmt::format("bindings.{}", shortcut.id), shortcut.stand_in, fmt::format("{}", *holder)});
    }
    return chosen;
}

void apply_session_defaults(settings::AppSettings & settings, const SessionDefaults & chosen) {
    if (chosen.overlay_style)
        settings.overlay_style = *chosen.overlay_style;
    if (chosen.paste_method)
        settings.paste_method = *chosen.paste_method;
    for (const auto & [id, keys] : chosen.bindings) {
        auto found = settings.bindings.find(id);
        if (found == settings.bindings.end())
            continue;
        found->second.default_binding = keys;
        found->second.current_binding = keys;
    }
}

std::string notice_body(const SessionDefaults & chosen) {
    std::string body;
    for (const auto & choice : chosen.choices) {
        std::string line;
        if (choice.setting == "overlay_style")
            line = fmt::format("The recording overlay is off: {}.", choice.reason);
        else if (choice.setting == "paste_method" && choice.value == "direct")
            line = fmt::format("Text is typed rather than pasted: {}.", choice.reason);
        else if (choice.setting == "paste_method")
            line = fmt::format("Text is pasted with Shift+Insert: {}.", choice.reason);
        else
            line = fmt::format("The shortcut is {}: {}.", key_text(choice.value), choice.reason);
        body += body.empty() ? line : "\n" + line;
    }
    if (!body.empty())
        body += "\nEach can be changed in Settings.";
    return body;
}

std::string key_text(std::string_view keys) {
    std::string out;
    std::size_t start = 0;
    for (;;) {
        const auto end = keys.find('+', start);
        std::string part(keys.substr(start, end == std::string_view::npos ? keys.npos : end - start));
        if (part == "option" || part == "alt")
            part = "Alt";
        else if (part == "ctrl" || part == "control")
            part = "Ctrl";
        else if (part == "command" || part == "super")
            part = "Super";
        else if (!part.empty())
            part[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(part[0])));
        out += out.empty() ? part : "+" + part;
        if (end == std::string_view::npos)
            return out;
        start = end + 1;
    }
}

std::optional<bool> held_on_x_display(std::string_view keys) {
    auto hotkey = hotkeys::parse_hotkey(keys);
    if (!hotkey)
        return std::nullopt;
    return hotkeys::held_by_another_client(*hotkey);
}

} // namespace sonvera::session_defaults
