#pragma once
// The desktop host's global-shortcut service as the core uses it: shortcuts parsed by the host's own
// parser and grabbed on the X server's root window. The grabs belong to the main thread; every call here
// may come from any thread, runs its work there and waits for it (at once when already on it).

#include <desktop/app.h>
#include <desktop/global_shortcut.h>

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace sonvera::shortcut {

// A parsed shortcut: the X modifier mask and the keycode.
using PluginShortcut = desktop::KeyChord;
bool same_shortcut(const PluginShortcut & a, const PluginShortcut & b);

enum class ShortcutState { Pressed, Released };
using PluginHandler = std::function<void(const PluginShortcut & shortcut, ShortcutState state)>;

// The host's parser ("option+space", "ctrl+shift+F5"); the error is the parser's text.
std::expected<PluginShortcut, std::string> parse_plugin_shortcut(desktop::App & app, std::string_view text);

// The service's own rendering of a shortcut: lower-case modifiers, then the key's X name ("alt+space").
// Main thread only.
std::string format_plugin_shortcut(const PluginShortcut & shortcut);

// The registered shortcuts of one application, kept in its managed state.
class PluginShortcuts {
public:
    ~PluginShortcuts();
    bool is_registered(desktop::App & app, const PluginShortcut & shortcut);
    // `text` is the combination as the caller wrote it; the handler runs on the main thread.
    std::expected<void, std::string> register_shortcut(desktop::App & app, const std::string & text,
                                                       const PluginShortcut & shortcut,
                                                       PluginHandler handler);
    std::expected<void, std::string> unregister(desktop::App & app, const PluginShortcut & shortcut);

private:
    struct Entry {
        std::string text;
        PluginShortcut shortcut;
        PluginHandler handler;
    };
    desktop::KeyGrabs & grabs();
    std::unique_ptr<desktop::KeyGrabs> grabs_;
    std::map<std::pair<unsigned, unsigned>, Entry> entries_; // (keycode, modifiers)
};

PluginShortcuts & plugin_shortcuts(desktop::App & app);

} // namespace sonvera::shortcut
