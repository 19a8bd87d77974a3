/*
 * Registers global shortcuts as X key grabs and turns grab events into handler calls. Work on the
 * grabs and the entries goes to the main thread through run_on_main, which is why the map has no
 * lock of its own. Text is first parsed into a chord, and the chord is then registered with a
 * handler; a grab event is posted back to the main loop and reaches the handler from there.
 * Entries are found by keycode and modifiers, while a grab is added and removed by its text.
 */
#include "shortcut/plugin_shortcuts.h"

#include "shortcut/main_thread.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace sonvera::shortcut {

bool same_shortcut(const PluginShortcut & a, const PluginShortcut & b) {
    return a.keycode == b.keycode && a.modifiers == b.modifiers;
}

std::expected<PluginShortcut, std::string> parse_plugin_shortcut(desktop::App & app, std::string_view text) {
    return run_on_main(app, [text = std::string(text)] { return desktop::parse_accelerator(text); });
}

std::string format_plugin_shortcut(const PluginShortcut & shortcut) {
    // The order of this list fixes the order of the names. Without an X11 display, keycode 65 with
    // Shift and Mod1 becomes "shift+alt+keycode65".
    std::string text;
    for (auto [mask, name] : {std::pair{unsigned(ShiftMask), "shift"},
                              {unsigned(ControlMask), "control"},
                              {unsigned(Mod1Mask), "alt"},
                              {unsigned(Mod4Mask), "super"}})
        if (shortcut.modifiers & mask)
            text.append(name).append("+");
    const char * key = nullptr;
    auto * display = gdk_display_get_default();
    if (display && GDK_IS_X11_DISPLAY(display)) {
        // Group 0, level 0 gives the key's unshifted symbol, so Shift shows up only as a modifier
        // name. A keycode without a symbol, or a symbol without a name, falls back to the number.
        KeySym sym =
            XkbKeycodeToKeysym(GDK_DISPLAY_XDISPLAY(display), static_cast<KeyCode>(shortcut.keycode), 0, 0);
        key = sym == NoSymbol ? nullptr : XKeysymToString(sym);
    }
    text += key ? std::string(key) : "keycode" + std::to_string(shortcut.keycode);
    return text;
}

PluginShortcuts::~PluginShortcuts() = default;

desktop::KeyGrabs & PluginShortcuts::grabs() {
    if (!grabs_)
        grabs_ = std::make_unique<desktop::KeyGrabs>();
    return *grabs_;
}

bool PluginShortcuts::is_registered(desktop::App & app, const PluginShortcut & shortcut) {
    return run_on_main(app, [&] { return entries_.contains({shortcut.keycode, shortcut.modifiers}); });
}

std::expected<void, std::string> PluginShortcuts::register_shortcut(desktop::App & app,
                                                                    const std::string & text,
                                                                    const PluginShortcut & shortcut,
                                                                    PluginHandler handler) {
    // The grab callback holds the application weakly, since the application's managed state owns
    // this object and, through it, the callback; a strong pointer would keep both alive for good.
    auto weak = std::weak_ptr<desktop::App>(app.shared_from_this());
    return run_on_main(app, [&, weak]() -> std::expected<void, std::string> {
        const std::pair key{shortcut.keycode, shortcut.modifiers};
        // The duplicate test and the insertion are in one piece of main-thread work, so two
        // threads cannot both register the same chord.
        if (entries_.contains(key))
            return std::unexpected(text + " is already registered");
        // The handler runs on a later turn of the main loop, so that it may change the grabs itself.
        auto added = grabs().add(text, [weak, shortcut, handler](const std::string &, bool pressed) {
            auto app = weak.lock();
            if (!app)
                return;
            app->post_to_main([shortcut, handler, pressed] {
                handler(shortcut, pressed ? ShortcutState::Pressed : ShortcutState::Released);
            });
        });
        // The entry is added only after the grab succeeded, so a failed grab leaves no entry
        // behind and the chord can be tried again.
        if (!added)
            return std::unexpected(added.error());
        entries_.emplace(key, Entry{text, shortcut, std::move(handler)});
        return {};
    });
}

std::expected<void, std::string> PluginShortcuts::unregister(desktop::App & app,
                                                             const PluginShortcut & shortcut) {
    return run_on_main(app, [&]() -> std::expected<void, std::string> {
        auto it = entries_.find({shortcut.keycode, shortcut.modifiers});
        if (it == entries_.end())
            return std::unexpected(std::string("the shortcut is not registered"));
        // The grab goes by the text it was added under, not by the caller's, so a chord parsed
        // from another spelling still removes it. This must come before the erase, which destroys
        // that text.
        grabs().remove(it->second.text);
        entries_.erase(it);
        return {};
    });
}

// Creates the service on first use. The returned reference relies on the application keeping its
// managed state.
PluginShortcuts & plugin_shortcuts(desktop::App & app) {
    if (auto held = app.state<PluginShortcuts>())
        return *held;
    return *app.manage(std::make_shared<PluginShortcuts>());
}

} // namespace sonvera::shortcut
