/*
 * Turns accelerator text into X11 key grabs on the root window, so chords are caught whichever
 * window has the focus, and offers this to pages as commands. parse_accelerator yields a keycode
 * and modifiers, KeyGrabs::add grabs them and records them in grabs_, and on_x_event, a GDK filter
 * holding a pointer to that same map, matches key events against it and runs the callbacks. The
 * commands share one KeyGrabs, made on first use, whose callbacks send the name and state down a
 * page's channel.
 */
#include "desktop/global_shortcut.h"

#include "desktop/plugins.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cctype>
#include <vector>

namespace desktop {

namespace {

// Caps Lock and Num Lock must not change what a chord means.
constexpr unsigned ignored_locks[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
// Event state also carries lock and mouse button bits. Masking them off lets on_x_event compare
// for equality: Ctrl with Num Lock on arrives as ControlMask | Mod2Mask and is reduced to
// ControlMask.
constexpr unsigned chord_mask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

Display * x_display() {
    auto * display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display))
        return nullptr;
    return GDK_DISPLAY_XDISPLAY(display);
}

std::string lower(std::string_view text) {
    std::string result(text);
    for (auto & c : result)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

// XStringToKeysym is case-sensitive, so the name is tried as given, in lower case, then
// capitalised: "SPACE" is found as "space". A name with an inner capital, such as "Page_Up",
// matches only when spelled exactly so.
KeySym keysym_of(std::string_view name) {
    std::string text(name);
    for (auto candidate : {text, lower(text)}) {
        if (KeySym sym = XStringToKeysym(candidate.c_str()); sym != NoSymbol)
            return sym;
    }
    if (!text.empty()) { // "f5" -> "F5", "escape" -> "Escape"
        auto capital = lower(text);
        capital[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capital[0])));
        if (KeySym sym = XStringToKeysym(capital.c_str()); sym != NoSymbol)
            return sym;
    }
    return NoSymbol;
}

GdkFilterReturn on_x_event(GdkXEvent * native, GdkEvent *, gpointer data) {
    auto * event = static_cast<XEvent *>(native);
    if (event->type != KeyPress && event->type != KeyRelease)
        return GDK_FILTER_CONTINUE;
    // The data pointer is the address of grabs_ given to the filter by the KeyGrabs constructor,
    // so this cast must name exactly the type of that field.
    auto & grabs = *static_cast<std::map<std::string, KeyGrabs::Grab, std::less<>> *>(data);
    unsigned state = event->xkey.state & chord_mask;
    const bool press = event->type == KeyPress;
    for (auto & [accelerator, grab] : grabs) {
        if (grab.chord.keycode != event->xkey.keycode)
            continue;
        // A release ends the press it belongs to even when a modifier went up first.
        if (press ? grab.chord.modifiers == state : grab.pressed) {
            grab.pressed = press;
            grab.callback(accelerator, press);
            // Only the first matching entry is told, and GDK handles the event no further.
            return GDK_FILTER_REMOVE;
        }
    }
    return GDK_FILTER_CONTINUE;
}

// Undoes the four grabs that add makes for one chord. Ungrabbing a combination that isn't held
// does nothing, so add can also call this after a partly failed grab.
void ungrab(Display * display, const KeyChord & chord) {
    auto root = DefaultRootWindow(display);
    for (unsigned lock : ignored_locks)
        XUngrabKey(display, static_cast<int>(chord.keycode), chord.modifiers | lock, root);
}

} // namespace

std::expected<KeyChord, std::string> parse_accelerator(std::string_view accelerator) {
    Display * display = x_display();
    if (!display)
        return std::unexpected(std::string("global shortcuts need an X11 display"));
    KeyChord chord;
    std::string_view rest = accelerator;
    std::string key;
    while (!rest.empty()) {
        auto plus = rest.find('+', 1); // a lone "+" is the key itself
        auto part = rest.substr(0, plus);
        rest = plus == std::string_view::npos ? std::string_view() : rest.substr(plus + 1);
        auto name = lower(part);
        // A part followed by "+" has to be a modifier and only the last part can be the key.
        // "Ctrl+Shift+A" gives ControlMask | ShiftMask and key "A"; "Ctrl+" sets ControlMask,
        // leaves the key empty and fails below.
        if (!rest.empty() || plus != std::string_view::npos) {
            if (name == "ctrl" || name == "control")
                chord.modifiers |= ControlMask;
            else if (name == "shift")
                chord.modifiers |= ShiftMask;
            else if (name == "alt" || name == "option")
                chord.modifiers |= Mod1Mask;
            else if (name == "super" || name == "command" || name == "cmd" || name == "meta")
                chord.modifiers |= Mod4Mask;
            else
                return std::unexpected("unknown modifier " + std::string(part) + " in " +
                                       std::string(accelerator));
        } else {
            key = std::string(part);
        }
    }
    if (key.empty())
        return std::unexpected("no key in " + std::string(accelerator));
    KeySym sym = keysym_of(key);
    if (sym == NoSymbol)
        return std::unexpected("unknown key " + key + " in " + std::string(accelerator));
    chord.keycode = XKeysymToKeycode(display, sym);
    // Zero must not get through: XGrabKey reads keycode 0 as AnyKey and would grab the whole
    // keyboard.
    if (chord.keycode == 0)
        return std::unexpected("no key of this keyboard makes " + key);
    return chord;
}

KeyGrabs::KeyGrabs() {
    // A null window makes the filter see the events of all the application's windows. The address
    // of grabs_ is handed over, so the object must stay where it is while the filter is installed.
    gdk_window_add_filter(nullptr, on_x_event, &grabs_);
}

KeyGrabs::~KeyGrabs() {
    clear();
    // GDK finds the filter by function and data together, so both must equal what the constructor
    // passed.
    gdk_window_remove_filter(nullptr, on_x_event, &grabs_);
}

std::expected<void, std::string> KeyGrabs::add(const std::string & accelerator, Callback callback) {
    if (grabs_.contains(accelerator))
        return std::unexpected(accelerator + " is already registered");
    auto chord = parse_accelerator(accelerator);
    if (!chord)
        return std::unexpected(chord.error());
    Display * display = x_display();
    auto * gdk = gdk_display_get_default();
    // A refused XGrabKey arrives later as an X error, which would by default end the program. The
    // trap catches it, and XSync makes the server answer all four grabs before the trap is read.
    gdk_x11_display_error_trap_push(gdk);
    for (unsigned lock : ignored_locks)
        XGrabKey(display, static_cast<int>(chord->keycode), chord->modifiers | lock,
                 DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync);
    XSync(display, False);
    if (gdk_x11_display_error_trap_pop(gdk) != 0) {
        // Some of the four lock variants may have been granted before one was refused; they are
        // given back so that a failed add holds nothing.
        ungrab(display, *chord);
        return std::unexpected(accelerator + " is taken by another application");
    }
    grabs_.emplace(accelerator, Grab{*chord, std::move(callback)});
    return {};
}

bool KeyGrabs::remove(const std::string & accelerator) {
    auto it = grabs_.find(accelerator);
    if (it == grabs_.end())
        return false;
    if (Display * display = x_display())
        ungrab(display, it->second.chord);
    grabs_.erase(it);
    return true;
}

void KeyGrabs::clear() {
    // The argument is the map's own key, so remove must not read it after its erase.
    while (!grabs_.empty())
        remove(grabs_.begin()->first);
}

bool KeyGrabs::has(const std::string & accelerator) const {
    return grabs_.contains(accelerator);
}

Plugin global_shortcut_plugin() {
    Plugin plugin{.name = "global-shortcut", .commands = {}, .page_scripts = {}};
    // The command lambdas are separate copies, so they share the KeyGrabs through this outer
    // pointer. Its slot stays empty until a command calls table(), which delays installing the
    // event filter until then.
    auto grabs = std::make_shared<std::unique_ptr<KeyGrabs>>();
    auto table = [grabs]() -> KeyGrabs & {
        if (!*grabs)
            *grabs = std::make_unique<KeyGrabs>();
        return **grabs;
    };
    plugin.commands["register"] = [table](PluginCall call) {
        auto channel = call.app->channel(call.window_label, call.args.value("handler", std::string()));
        for (auto & accelerator : call.args.value("shortcuts", std::vector<std::string>{})) {
            auto added = table().add(accelerator, [channel](const std::string & name, bool pressed) {
                if (channel)
                    channel->send({{"shortcut", name}, {"state", pressed ? "Pressed" : "Released"}});
            });
            // The first failure ends the call with its message; shortcuts added earlier in the
            // same list stay registered.
            if (!added)
                return call.reply.reject_text(added.error());
        }
        call.reply.resolve("null");
    };
    plugin.commands["unregister"] = [table](PluginCall call) {
        // A name that was not registered is passed over, and the call still resolves.
        for (auto & accelerator : call.args.value("shortcuts", std::vector<std::string>{}))
            table().remove(accelerator);
        call.reply.resolve("null");
    };
    plugin.commands["unregister_all"] = [table](PluginCall call) {
        table().clear();
        call.reply.resolve("null");
    };
    plugin.commands["is_registered"] = [table](PluginCall call) {
        call.reply.resolve(table().has(call.args.value("shortcut", std::string())) ? "true" : "false");
    };
    return plugin;
}

} // namespace desktop
