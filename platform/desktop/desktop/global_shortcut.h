#pragma once
// Global shortcuts as X11 key grabs on the root window. Main thread only; needs GTK on X11.

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace desktop {

// "ctrl+shift+space", "alt+F5", "super+k": modifiers (ctrl/control, shift, alt/option,
// super/command/cmd/meta) then one key named by its character or X keysym name.
struct KeyChord {
    unsigned keycode = 0;
    unsigned modifiers = 0; // X modifier mask
};
std::expected<KeyChord, std::string> parse_accelerator(std::string_view accelerator);

class KeyGrabs {
public:
    using Callback = std::function<void(const std::string & accelerator, bool pressed)>;
    KeyGrabs();
    ~KeyGrabs();
    KeyGrabs(const KeyGrabs &) = delete;
    KeyGrabs & operator=(const KeyGrabs &) = delete;

    std::expected<void, std::string> add(const std::string & accelerator, Callback callback);
    bool remove(const std::string & accelerator);
    void clear();
    bool has(const std::string & accelerator) const;

    struct Grab {
        KeyChord chord;
        Callback callback;
        bool pressed = false; // its press was seen and its release not yet
    };

private:
    std::map<std::string, Grab, std::less<>> grabs_;
};

} // namespace desktop
