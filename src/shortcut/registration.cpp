/*
 * Validates, registers and unregisters one binding at a time with whichever implementation
 * applies. The *_with functions choose the way: a managed DesktopShortcutRoad comes first, then
 * the key library or the global-shortcut service. register_shortcut and unregister_shortcut read
 * the implementation from the settings on each call and pass it on. With the global-shortcut
 * service, text is validated, parsed into a chord and registered with a handler that leads to
 * on_plugin_shortcut_event. Suspending and resuming run through the stored bindings and carry on
 * after a failure.
 */
#include "shortcut/registration.h"

#include "shortcut/dispatch.h"
#include "shortcut/log.h"
#include "shortcut/plugin_shortcuts.h"
#include "shortcut/settings_access.h"

#include <hotkeys/hotkey.h>
#include <hotkeys/key_library.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace sonvera::shortcut {
namespace {

using settings::KeyboardImplementation;
using settings::ShortcutBinding;

// Compared with the parts from split_parts, which are in lower case, so new words must be in lower
// case too.
constexpr std::array<std::string_view, 11> modifier_words = {
    "alt", "cmd", "win", "ctrl", "meta", "shift", "super", "option", "control", "command", "windows"};

std::string_view trim(std::string_view text) {
    // The cast matters: isspace is undefined for negative values, which a plain char can hold for
    // bytes outside ASCII.
    auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

std::string lower(std::string_view text) {
    std::string result(text);
    std::ranges::transform(result, result.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

// Cuts at each plus sign and trims and lowers the pieces: " Ctrl + Space" gives "ctrl" and
// "space". Empty pieces are kept, so "ctrl+" gives "ctrl" and "", and the result has at least one
// element.
std::vector<std::string> split_parts(std::string_view text) {
    std::vector<std::string> parts;
    for (;;) {
        auto plus = text.find('+');
        parts.push_back(lower(trim(text.substr(0, plus))));
        if (plus == std::string_view::npos)
            return parts;
        text.remove_prefix(plus + 1);
    }
}

std::shared_ptr<hotkeys::TarvoKeysState> key_library(desktop::App & app) {
    return app.state<hotkeys::TarvoKeysState>();
}

} // namespace

Outcome validate_plugin_shortcut(desktop::App & app, std::string_view text) {
    if (trim(text).empty())
        return std::unexpected(std::string("Shortcut cannot be empty"));
    auto parts = split_parts(text);
    // Tested before the modifier check because "fn" is not among modifier_words; "fn+space" gets
    // its own message here instead of the parser's error.
    if (std::ranges::any_of(parts, [](const std::string & p) { return p == "fn" || p == "function"; }))
        return std::unexpected(std::string(function_key_message));
    // "ctrl+shift" is refused because both parts are modifiers, while "ctrl+shift+a" passes. An
    // empty part is no modifier, so "ctrl+" goes on to the parser, whose verdict counts.
    if (std::ranges::all_of(parts, [](const std::string & p) {
            return std::ranges::find(modifier_words, p) != modifier_words.end();
        }))
        return std::unexpected(std::string(main_key_message));
    // Parsing waits for the main thread when called from another one, so the caller must not hold
    // a lock that the main thread takes by plain blocking.
    if (auto parsed = parse_plugin_shortcut(app, text); !parsed)
        return std::unexpected(fmt::format("Failed to parse shortcut '{}': {}", text, parsed.error()));
    return {};
}

Outcome validate_shortcut_for_implementation(desktop::App & app, std::string_view text,
                                             KeyboardImplementation implementation) {
    if (implementation == KeyboardImplementation::os_shortcuts)
        return validate_plugin_shortcut(app, text);
    if (trim(text).empty())
        return std::unexpected(std::string("Shortcut cannot be empty"));
    // The key library has its own grammar, so the modifier and fn rules of the global-shortcut
    // service are not applied here.
    if (auto parsed = hotkeys::parse_hotkey(text); !parsed)
        return std::unexpected("Invalid shortcut for TarvoKeys: " + parsed.error().message());
    return {};
}

Outcome register_plugin_shortcut(desktop::App & app, ShortcutBinding binding) {
    // Refers into the by-value parameter, so the text stays valid until the function returns.
    const auto & text = binding.current_binding;
    if (auto valid = validate_plugin_shortcut(app, text); !valid) {
        plugin_log().warn("Refusing global shortcut '{}': {}", text, valid.error());
        return valid;
    }
    auto parsed = parse_plugin_shortcut(app, text);
    if (!parsed) {
        auto message = fmt::format("Failed to parse shortcut '{}': {}", text, parsed.error());
        plugin_log().error("{}", message);
        return std::unexpected(message);
    }
    auto & service = plugin_shortcuts(app);
    // This early test gives a clearer message. Another thread may still take the chord before the
    // call below, so register_shortcut tests again in its own main-thread work.
    if (service.is_registered(app, *parsed)) {
        auto message = fmt::format("Shortcut '{}' is already in use", text);
        plugin_log().warn("{}", message);
        return std::unexpected(message);
    }
    PluginHandlerState captured{binding.id, *parsed};
    // The handler is stored in the service, which the application manages, so it holds the
    // application weakly to avoid an ownership cycle. An event that comes after the application is
    // gone is dropped.
    auto weak = std::weak_ptr<desktop::App>(app.shared_from_this());
    auto handler = [captured, weak](const PluginShortcut & shortcut, ShortcutState state) {
        if (auto alive = weak.lock())
            on_plugin_shortcut_event(captured, *alive, shortcut, state);
    };
    if (auto done = service.register_shortcut(app, text, *parsed, std::move(handler)); !done) {
        auto message = fmt::format("Couldn't register shortcut '{}': {}", text, done.error());
        plugin_log().error("{}", message);
        return std::unexpected(message);
    }
    return {};
}

// The chord is derived from the binding's text and the identifier plays no part, so callers must
// pass the combination that was registered. After an edit that means the old binding; the new text
// would name another chord.
Outcome unregister_plugin_shortcut(desktop::App & app, ShortcutBinding binding) {
    const auto & text = binding.current_binding;
    auto parsed = parse_plugin_shortcut(app, text);
    if (!parsed) {
        auto message =
            fmt::format("Failed to parse shortcut '{}' for unregistration: {}", text, parsed.error());
        plugin_log().error("{}", message);
        return std::unexpected(message);
    }
    if (auto done = plugin_shortcuts(app).unregister(app, *parsed); !done) {
        auto message = fmt::format("Failed to unregister shortcut '{}': {}", text, done.error());
        plugin_log().error("{}", message);
        return std::unexpected(message);
    }
    return {};
}

Outcome register_tarvo_keys_shortcut(desktop::App & app, ShortcutBinding binding) {
    auto state = key_library(app);
    if (!state)
        return std::unexpected(std::string("TarvoKeysState not initialized"));
    // No validation or logging happens on this way; the library's own result goes back to the
    // caller.
    return state->register_binding(binding.id, binding.current_binding);
}

Outcome unregister_tarvo_keys_shortcut(desktop::App & app, ShortcutBinding binding) {
    auto state = key_library(app);
    if (!state)
        return std::unexpected(std::string("TarvoKeysState not initialized"));
    // Here the identifier alone decides, unlike unregister_plugin_shortcut, so the combination in
    // the binding may already have changed.
    return state->unregister_binding(binding.id);
}

Outcome register_with(desktop::App & app, ShortcutBinding binding, KeyboardImplementation implementation) {
    // Tested before the implementation: where the desktop binds the shortcuts itself, the setting
    // has no effect on the way taken.
    if (auto road = app.state<DesktopShortcutRoad>())
        return road->register_binding(binding);
    if (implementation == KeyboardImplementation::tarvo_keys)
        return register_tarvo_keys_shortcut(app, std::move(binding));
    return register_plugin_shortcut(app, std::move(binding));
}

Outcome unregister_with(desktop::App & app, ShortcutBinding binding, KeyboardImplementation implementation) {
    if (auto road = app.state<DesktopShortcutRoad>())
        return road->unregister_binding(binding);
    if (implementation == KeyboardImplementation::tarvo_keys)
        return unregister_tarvo_keys_shortcut(app, std::move(binding));
    return unregister_plugin_shortcut(app, std::move(binding));
}

Outcome register_shortcut(desktop::App & app, ShortcutBinding binding) {
    auto settings = current_settings(app);
    if (!settings)
        return std::unexpected(settings.error());
    return register_with(app, std::move(binding), settings->keyboard_implementation);
}

// The implementation is the one stored now, not the one the binding was registered with. To switch
// implementations, call unregister_with with the old value.
Outcome unregister_shortcut(desktop::App & app, ShortcutBinding binding) {
    auto settings = current_settings(app);
    if (!settings)
        return std::unexpected(settings.error());
    return unregister_with(app, std::move(binding), settings->keyboard_implementation);
}

std::map<std::string, ShortcutBinding> load_bindings(desktop::App & app) {
    auto settings = current_settings(app);
    if (!settings) {
        shortcut_log().warn("Cannot read the bindings: {}", settings.error());
        return {};
    }
    return std::move(settings->bindings);
}

void suspend_all_shortcuts(desktop::App & app) {
    for (auto & [id, binding] : load_bindings(app)) {
        // "cancel" is left alone here as in resume_all_shortcuts; startup_bindings leaves it out
        // as well.
        if (id == "cancel")
            continue;
        // A binding that was not registered, such as "transcribe_with_post_process" while
        // post-processing is off, fails here. That is expected, hence the debug level and no early
        // exit.
        if (auto done = unregister_shortcut(app, binding); !done)
            shortcut_log().debug("suspend_all_shortcuts: could not unregister '{}': {}", id, done.error());
    }
}

void resume_all_shortcuts(desktop::App & app) {
    auto settings = current_settings(app);
    if (!settings) {
        shortcut_log().warn("Cannot read the bindings: {}", settings.error());
        return;
    }
    for (auto & [id, binding] : settings->bindings) {
        // The same exclusions as in startup_bindings; keep the two in step, or resuming would
        // register a binding that start-up leaves out.
        if (id == "cancel" || (id == "transcribe_with_post_process" && !settings->post_process_enabled))
            continue;
        if (auto done = register_shortcut(app, binding); !done)
            shortcut_log().debug("resume_all_shortcuts: could not register '{}': {}", id, done.error());
    }
}

} // namespace sonvera::shortcut
