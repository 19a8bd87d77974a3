#pragma once
// The defaults of a fresh installation that depend on the desktop: an overlay that would take the
// keyboard focus, a paste chord the compositor's clients ignore, or a shortcut the window manager holds
// gets a stand-in that works in this session; everything else stays as the built-in defaults give it.

#include "desktop_session/session.h"
#include "settings/records.h"
#include "typing_tools/choice.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonvera::session_defaults {

// Whether another client holds a combination ("option+space"); none when nobody can be asked.
using HeldElsewhere = std::function<std::optional<bool>(std::string_view keys)>;

// One default changed for this session, with why, in words for the user.
struct Choice {
    std::string setting; // "overlay_style", "paste_method", "bindings.transcribe", ...
    std::string value;   // the value chosen, as the settings store it
    std::string reason;
};

struct SessionDefaults {
    std::optional<settings::OverlayStyle> overlay_style;
    std::optional<settings::PasteMethod> paste_method;
    // Binding id -> combination.
    std::vector<std::pair<std::string, std::string>> bindings;
    std::vector<Choice> choices;
};

SessionDefaults choose_session_defaults(const desktop_session::DesktopSession & session,
                                        const typing_tools::InstalledCheck & installed,
                                        const HeldElsewhere & held_elsewhere);

// Sets the chosen values into a fresh record (default and current combination alike).
void apply_session_defaults(settings::AppSettings & settings, const SessionDefaults & chosen);

// The notice that says what was chosen and why; empty when nothing was.
std::string notice_body(const SessionDefaults & chosen);

// A combination as a Linux keyboard names it: "ctrl+option+space" -> "Ctrl+Alt+Space".
std::string key_text(std::string_view keys);

// The X display's answer, through the key library.
std::optional<bool> held_on_x_display(std::string_view keys);

} // namespace sonvera::session_defaults
